/*
 * Checks how failures are renumbered, worded and counted, mostly through tables and through runs
 * of reports that step just past each limit. Retry decisions depend on earlier reports, so the
 * order of the classify calls inside a test matters, and tests start from a new RetryAccounting to
 * begin at zero. Limits are mostly read from kRetryPolicy, while codes and actions in the tables
 * are written as plain numbers, which pins their values too. The last test covers the engine's
 * mutex instead.
 */
#include "download/dle_errors.h"

#include <errno.h>
#include <gtest/gtest.h>

#include "download/dle_mutex.h"
#include "download/testing/engine_log_recorder.h"
#include "nelvoutils/log_levels.h"

namespace dle {
namespace {

using testing::EngineLogRecorder;

// The fixed message lets a test see whether classify passed the text through or replaced it.
// retryAfterSeconds stays 0, so the drawn back-off wait decides unless a test sets the field
// itself.
DLEErrorReport Report(int32_t errorClass, int64_t code = 0, uint64_t segment = 0) {
  DLEErrorReport report;
  report.errorClass = errorClass;
  report.extendedCode = code;
  report.message = "m";
  report.segmentIndex = segment;
  return report;
}

TEST(EngineErrorNumberTest, HostErrnoBecomesTheEnginesNumbers) {
  struct Case {
    int host;
    int64_t engine;
  };
  // EAGAIN and EDEADLK are the telling rows: BSD numbers them 35 and 11, while Linux has them the
  // other way round. The last row expects a host number without a BSD counterpart to come back as
  // 1000 plus itself.
  const Case cases[] = {
      {ENETRESET, 52},
      {ETIMEDOUT, 60},
      {ECONNREFUSED, 61},
      {ECONNRESET, 54},
      {EHOSTUNREACH, 65},
      {ENETUNREACH, 51},
      {EOPNOTSUPP, 45},
      {EAGAIN, 35},
      {EDEADLK, 11},
      {ENOENT, 2},
      {EEXIST, 17},
      {EIO, 5},
      {EACCES, 13},
      {EPERM, 13},
      {EROFS, 13},
      {ENAMETOOLONG, 514},
      {EINVAL, 514},
      {ENOSPC, 10020},
      {EDQUOT, 10020},
      {ELOOP, 62},
      {ENOTEMPTY, 66},
      {ENOSYS, 78},
      {EBADSLT, 1000 + EBADSLT},
  };
  for (const Case& c : cases)
    EXPECT_EQ(engineErrorNumber(c.host), c.engine) << c.host;
}

TEST(FillFileSystemErrorTest, MapsTheFileCodes) {
  struct Case {
    int64_t code;
    int32_t type;
    bool retryable;
    const char* message;
  };
  // Codes 13 and 513 must give the same result, and 2 stands for the numbers that have no branch
  // of their own.
  const Case cases[] = {
      {13, ERROR_WRITE_PERMISSION, true,
       "Access is denied to read or write the file (or directory) at the given location: /p"},
      {513, ERROR_WRITE_PERMISSION, true,
       "Access is denied to read or write the file (or directory) at the given location: /p"},
      {514, ERROR_BAD_PATH_NAME, true,
       "The path used is invalid or unavailable and hence operation is not permitted at this "
       "path:/p"},
      {10020, ERROR_OUTPUT_DISK_FULL, true, "The disk is full to create file at:/p"},
      {10030, ERROR_FILE_HANDLING, false, "There is some error in handling the file system."},
      {2, ERROR_FILE_HANDLING, false, "There is some error in handling the file system."},
  };
  for (const Case& c : cases) {
    DLEErrorInfo info;
    // 9 is no DLEErrorAction value, so finding 0 afterwards proves the function wrote the field.
    info.errorAction = 9;
    fillFileSystemError(c.code, info, "/p");
    EXPECT_EQ(info.errorType, c.type) << c.code;
    EXPECT_EQ(info.userRetryable, c.retryable) << c.code;
    EXPECT_EQ(info.message, c.message) << c.code;
    EXPECT_EQ(info.extendedErrorCode, c.code);
    EXPECT_EQ(info.errorAction, 0);
  }
}

TEST(RetryAccountingTest, FirstReportOfEachClass) {
  struct Case {
    int32_t errorClass;
    int32_t type;
    bool retryable;
    int32_t action;
  };
  // Class 1 is absent because its type and message come from the extended code; the next test
  // covers it. Class 25 stands for values outside the enumeration and must end as fatal through
  // the default case.
  const Case cases[] = {
      {0, 0, true, 7},     {2, -20, true, 0},  {3, -30, true, 0},   {4, -40, false, 2},
      {5, -40, false, 2},  {6, -4, false, 2},  {7, -50, true, 1},   {8, -45, true, 1},
      {9, -45, true, 1},   {10, -7, false, 2}, {11, -8, true, 0},   {12, -40, true, 1},
      {13, -40, true, 5},  {14, -40, true, 1}, {15, -40, false, 2}, {16, -45, true, 0},
      {17, -40, false, 2}, {18, -60, true, 1}, {19, -40, false, 2}, {25, -40, false, 2},
  };
  for (const Case& c : cases) {
    // A new object for each row makes every report the first of its class, so no limit or earlier
    // count affects the action.
    RetryAccounting accounting;
    accounting.setBackoffSeedForTesting(1);
    EXPECT_EQ(accounting.classify(Report(c.errorClass, 99)), c.action) << c.errorClass;
    DLEErrorInfo info;
    accounting.copyLastError(info);
    EXPECT_EQ(info.errorType, c.type) << c.errorClass;
    EXPECT_EQ(info.userRetryable, c.retryable) << c.errorClass;
    EXPECT_EQ(info.errorAction, c.action) << c.errorClass;
    // The extended code passes through unchanged whatever the class, and so does the message for
    // the classes in this table.
    EXPECT_EQ(info.extendedErrorCode, 99);
    EXPECT_EQ(info.message, "m");
  }
  EXPECT_TRUE(RetryAccounting::isFatalHttpClass(4));
  EXPECT_TRUE(RetryAccounting::isFatalHttpClass(10));
  EXPECT_FALSE(RetryAccounting::isFatalHttpClass(13));
}

TEST(RetryAccountingTest, FileSystemReportsGoThroughTheFileMapping) {
  RetryAccounting accounting;
  EXPECT_EQ(accounting.classify(Report(kClassFileSystem, 13)), kActionPauseAndReport);
  EXPECT_EQ(accounting.current().errorType, ERROR_WRITE_PERMISSION);
  EXPECT_EQ(accounting.current().message,
            "Access is denied to read or write the file (or directory) at the given location: ");
  // The same object takes a second file report, which must replace the first one's type. The user
  // may not retry this one, yet the action is still to pause and not to fail.
  EXPECT_EQ(accounting.classify(Report(kClassFileSystem, 10030)), kActionPauseAndReport);
  EXPECT_EQ(accounting.current().errorType, ERROR_FILE_HANDLING);
  EXPECT_FALSE(accounting.current().userRetryable);
}

TEST(RetryAccountingTest, IntermittentClassesRetryTwelveTimesThenPauseAndStartAgain) {
  // Ties the number in the test's name to the policy, so a changed limit stops the test here.
  ASSERT_EQ(kRetryPolicy.classRetries, 12u);
  // These are the four classes the constructor lists as intermittent, and each must pass the whole
  // cycle alone.
  for (int32_t errorClass : {8, 9, 12, 14}) {
    EngineLogRecorder log;
    RetryAccounting accounting;
    for (uint64_t i = 1; i <= kRetryPolicy.classRetries; ++i)
      ASSERT_EQ(accounting.classify(Report(errorClass)), kActionRetryNow) << errorClass << " " << i;
    // Report 13 pauses and sets the count to 0, so report 14 counts as 1 and retries.
    EXPECT_EQ(accounting.classify(Report(errorClass)), kActionPauseAndReport) << errorClass;
    EXPECT_EQ(accounting.classCount(errorClass), 0u);
    EXPECT_EQ(accounting.classify(Report(errorClass)), kActionRetryNow) << errorClass;
    EXPECT_EQ(accounting.classCount(errorClass), 1u);
  }
  EngineLogRecorder log;
  RetryAccounting accounting;
  // Runs one report past the limit. The log must say 13, the number reached, although the stored
  // count is already back to 0 by then.
  for (uint64_t i = 0; i < kRetryPolicy.classRetries + 1; ++i)
    accounting.classify(Report(ERROR_HTTP_CONNECTION_ERR));
  EXPECT_TRUE(
      log.contains(nelvo::kLogInfo, "Retry count overshoot for ERROR_HTTP_CONNECTION_ERR - " +
                                        std::to_string(kRetryPolicy.classRetries + 1)));
  EXPECT_EQ(accounting.current().errorType, ERROR_SERVER_UNRESPONSIVE);
}

TEST(RetryAccountingTest, UnreachableServerKeepsPausingOnceOverTheLimit) {
  EngineLogRecorder log;
  RetryAccounting accounting;
  for (uint64_t i = 1; i <= kRetryPolicy.classRetries; ++i)
    ASSERT_EQ(accounting.classify(Report(ERROR_HTTP_SERVER_UNREACHABLE)), kActionRetryNow);
  EXPECT_EQ(accounting.classify(Report(ERROR_HTTP_SERVER_UNREACHABLE)), kActionPauseAndReport);
  // The count is not reset for this class: it goes from 13 to 14 and the answer stays a pause.
  EXPECT_EQ(accounting.classify(Report(ERROR_HTTP_SERVER_UNREACHABLE)), kActionPauseAndReport);
  const uint64_t reports = kRetryPolicy.classRetries + 2;
  EXPECT_EQ(accounting.classCount(ERROR_HTTP_SERVER_UNREACHABLE), reports);
  // This class logs its overshoot as an error, where the intermittent ones use the info level.
  EXPECT_TRUE(log.contains(
      nelvo::kLogError,
      "Retry count overshoot for ERROR_HTTP_SERVER_UNREACHABLE - " + std::to_string(reports)));
  // Emptying the counts (a new preparation) gives it its retries back.
  accounting.clearCounts();
  EXPECT_EQ(accounting.classify(Report(ERROR_HTTP_SERVER_UNREACHABLE)), kActionRetryNow);
}

TEST(RetryAccountingTest, ResetIntermittentCountsLeavesOtherClassesAlone) {
  EngineLogRecorder log;
  RetryAccounting accounting;
  accounting.setBackoffSeedForTesting(7);
  for (int i = 0; i < 5; ++i)
    accounting.classify(Report(http_timeout_error));
  accounting.classify(Report(ERROR_HTTP_SERVER_UNREACHABLE));
  accounting.classify(Report(http_backoff_error));
  accounting.resetIntermittentCounts();
  // The text must match the format string in resetIntermittentCounts letter for letter, and the 5
  // shows that the count was logged before it was erased.
  EXPECT_TRUE(log.contains(nelvo::kLogInfo, "resetting intermitent error 9 from to 5 to 0"));
  EXPECT_EQ(accounting.classCount(http_timeout_error), 0u);
  EXPECT_EQ(accounting.classCount(ERROR_HTTP_SERVER_UNREACHABLE), 1u);
  // The back-off class keeps its count, so resumed data does not hand a server its first, shorter
  // wait again.
  EXPECT_EQ(accounting.classCount(http_backoff_error), 1u);
  accounting.classify(Report(http_timeout_error));
  EXPECT_EQ(accounting.classCount(http_timeout_error), 1u);
}

TEST(RetryAccountingTest, BackOffWaitsLieInTheirRangesAndHonourRetryAfter) {
  // Walks many seeds because one draw could fall in range by chance. Seed 0 is included and must
  // count as a given seed.
  for (uint32_t seed = 0; seed < 200; ++seed) {
    RetryAccounting accounting;
    accounting.setBackoffSeedForTesting(seed);
    // Each pass makes one more report, so the n-th report is compared with the n-th range.
    for (const RetryPolicy::BackoffWait& range : kRetryPolicy.backoffWaits) {
      ASSERT_EQ(accounting.classify(Report(http_backoff_error)), kActionRetryAfterWait);
      const auto wait = static_cast<uint64_t>(accounting.current().retryAfterSeconds);
      EXPECT_GE(wait, range.least);
      // The upper bound is exclusive: the first wait lies in 10 to 14 seconds and the second in 30
      // to 39.
      EXPECT_LT(wait, range.least + range.spread);
    }
    // The next pauses for the user and the count starts again.
    EXPECT_EQ(accounting.classify(Report(http_backoff_error)), kActionPauseAndReport);
    EXPECT_EQ(accounting.classCount(http_backoff_error), 0u);
    // After the reset this report is number 1 again and gets a wait from the first range.
    EXPECT_EQ(accounting.classify(Report(http_backoff_error)), kActionRetryAfterWait);
  }

  // The same seed draws the same waits.
  RetryAccounting a, b;
  a.setBackoffSeedForTesting(42);
  b.setBackoffSeedForTesting(42);
  a.classify(Report(http_backoff_error));
  b.classify(Report(http_backoff_error));
  EXPECT_EQ(a.current().retryAfterSeconds, b.current().retryAfterSeconds);

  // A server's Retry-After above the drawn wait wins.
  RetryAccounting accounting;
  accounting.setBackoffSeedForTesting(3);
  DLEErrorReport report = Report(http_backoff_error);
  // The first drawn wait is at most 14 seconds, so 45 wins whatever the seed draws.
  report.retryAfterSeconds = 45;
  accounting.classify(report);
  EXPECT_EQ(accounting.current().retryAfterSeconds, 45);
}

TEST(RetryAccountingTest, ValidationFailuresAreCountedPerSegment) {
  EngineLogRecorder log;
  RetryAccounting accounting;
  // Uses up all ten retries of segment 4 without passing the limit.
  for (uint64_t i = 1; i <= kRetryPolicy.segmentValidationRetries; ++i) {
    ASSERT_EQ(accounting.classify(Report(ERROR_SEGMENT_VALIDATION_FAILURE, 417, 4)),
              kActionRetryNow);
  }
  // Segment 5 fails for the first time here and must retry, which shows that segment 4's ten
  // failures do not count against it.
  EXPECT_EQ(accounting.classify(Report(ERROR_SEGMENT_VALIDATION_FAILURE, 417, 5)), kActionRetryNow);
  EXPECT_EQ(accounting.classify(Report(ERROR_SEGMENT_VALIDATION_FAILURE, 417, 4)), kActionFatal);
  EXPECT_EQ(accounting.current().errorType, ERROR_DOWNLOAD_FILE_INVALID);
  // The logged number is segment 4's own 11, not the 12 reports the class has had by now.
  EXPECT_TRUE(log.contains(nelvo::kLogInfo,
                           "Retry count overshoot for ERROR_SEGMENT_VALIDATION_FAILURE - " +
                               std::to_string(kRetryPolicy.segmentValidationRetries + 1)));
  // Only that segment's count starts again.
  EXPECT_EQ(accounting.classify(Report(ERROR_SEGMENT_VALIDATION_FAILURE, 417, 4)), kActionRetryNow);
}

// EXPECT_EXIT runs its statement in a child process, so the engine's exit ends only that child. An
// exit status keeps the low eight bits, so -24 is seen as 232, hence the cast to unsigned char.
TEST(DLEMutexTest, GuardsAndEndsTheProcessWhenALockOperationFails) {
  DLEMutex mutex;
  { std::lock_guard hold(mutex); }
  // Takes the mutex again after the guard's scope has closed, which would not succeed if the guard
  // had left it locked.
  mutex.acquire();
  mutex.release();
#if defined(__SANITIZE_THREAD__)
  // Returns from the test at once, so under this sanitizer only the locking checks above take
  // effect.
  GTEST_SKIP() << "the thread sanitizer reports a held mutex's destruction before it can fail";
#endif
  // Destroying a held mutex fails: the engine cannot go on.
  EXPECT_EXIT(
      {
        DLEMutex held;
        held.acquire();
        held.remove();
      },
      ::testing::ExitedWithCode(static_cast<unsigned char>(-24)), "");
}

}  // namespace
}  // namespace dle
