#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "download/dle_records.h"

namespace dle {

// What kind of failure a report describes.
enum DLEErrorClass : int32_t {
  kClassNone = 0,
  kClassFileSystem = 1,
  kClassWritePermission = 2,
  kClassDiskFull = 3,
  kClassHttpFailure = 4,
  kClassFatalHttp = 5,
  kClassNotFound = 6,
  ERROR_HTTP_SERVER_UNREACHABLE = 7,
  ERROR_HTTP_CONNECTION_ERR = 8,
  http_timeout_error = 9,
  kClassAuthentication = 10,
  kClassProxyAuthentication = 11,
  ERROR_HTTP_INTERMITTENT = 12,
  http_backoff_error = 13,
  kClassUnreadableResponse = 14,
  kClassRedirectLoop = 15,
  kClassHungConnection = 16,
  kClassOtherStreamError = 17,
  ERROR_SEGMENT_VALIDATION_FAILURE = 18,
  kClassNotInitialised = 19,
};

// The engine error codes a client sees in DLEErrorInfo::errorType.
enum DLEErrorCode : int32_t {
  ERROR_NONE = 0,
  ERROR_HTTP_INVALID_URL = -4,
  ERROR_CLIENT_AUTHENTICATION_REQUIRED = -7,
  ERROR_PROXY_AUTHENTICATION_REQUIRED = -8,
  ERROR_UNKNOWN = -9,
  ERROR_INVALID_CONFIGURATION = -10,
  ERROR_HTTP_BYTE_RANGE_NOT_SUPPORTED = -15,
  ERROR_WRITE_PERMISSION = -20,
  ERROR_OUTPUT_DISK_FULL = -30,
  ERROR_HTTP_FAILURE = -40,
  ERROR_SERVER_UNRESPONSIVE = -45,
  ERROR_NETWORK_UNAVAILABLE = -50,
  ERROR_BITS_SWAPPED_ON_SERVER = -55,
  ERROR_DOWNLOAD_FILE_INVALID = -60,
  ERROR_FILE_HANDLING = -70,
  ERROR_BAD_PATH_NAME = -80,
  ERROR_PATH_TOO_LONG = -90,
  ERROR_RENAME_FAILED = -100,
};

// What the classification decided (DLEErrorInfo::errorAction).
enum DLEErrorAction : int32_t {
  kActionPauseAndReport = 0,
  kActionRetryNow = 1,
  kActionFatal = 2,
  kActionRetryAfterWait = 5,
  kActionNoError = 7,
};

// File error numbers the engine gives meaning to, besides the system's own.
constexpr int64_t kErrnoAccessDenied = 13;
constexpr int64_t kFileWriteNoPermission = 513;
constexpr int64_t kFileInvalidFileName = 514;
constexpr int64_t kNoRoomLeft = 10020;
constexpr int64_t kOtherFileError = 10030;
// Extended codes of the engine's own reports.
constexpr int64_t kSegmentInvalidCode = 417;
constexpr int64_t kJobTimeoutCode = 60;
// A single-stream answer passed the size its client allows (the BSD EFBIG).
constexpr int64_t kAnswerTooLargeCode = 27;
// Extended codes of a connection that could not be made: the host name did
// not resolve, or the host could not be reached. A job that ends on them logs
// at TRACE, since the session retries them as a class.
constexpr int64_t kNameNotResolvedCode = 12007;
constexpr int64_t kCannotConnectCode = 12029;

// One failure inside the engine, copied by value.
struct DLEErrorReport {
  int32_t errorClass = kClassNone;
  int64_t extendedCode = 0;
  uint64_t retryAfterSeconds = 0;  // class 13 only
  std::string message;
  uint64_t segmentIndex = 0;  // class 18
};

// The host's errno as the engine's extended code: permission failures (EACCES,
// EPERM, EROFS) are 13, invalid names (ENAMETOOLONG, EINVAL) 514, a full
// volume or quota (ENOSPC, EDQUOT) 10020, and every other number is the BSD
// one the engine's tables are written in (ETIMEDOUT 60, ECONNREFUSED 61, ...).
int64_t engineErrorNumber(int hostErrno);

// Turns a file error number into the engine's error code and message.
void fillFileSystemError(int64_t code, DLEErrorInfo& info, const std::string& path);

// How often and for how long the engine tries again: the one record every
// retry decision reads, and the tests name.
struct RetryPolicy {
  // Retries of a class whose failure may pass (an unreachable server, a
  // refused or broken connection, a time-out, an intermittent or unreadable
  // answer) before the download pauses for the user; the intermittent
  // classes then count from zero again.
  uint64_t classRetries;
  // Fetches of one segment that failed its check, again, before the
  // download fails.
  uint64_t segmentValidationRetries;
  // A server that asks to back off gets this many waits, the n-th a random
  // number of seconds from `least` to `least + spread - 1` (a longer
  // Retry-After wins); the next report pauses for the user.
  struct BackoffWait {
    uint64_t least;
    uint64_t spread;
  };
  BackoffWait backoffWaits[2];
  // The size request and the byte-range probe: an intermittent failure is
  // tried again after a pause, up to this many attempts in all, and no
  // attempt starts once this many seconds have passed since the first.
  int probeAttempts;
  int64_t probeSeconds;
  int64_t probePauseMs;
};
inline constexpr RetryPolicy kRetryPolicy{
    .classRetries = 12,
    .segmentValidationRetries = 10,
    .backoffWaits = {{.least = 10, .spread = 5}, {.least = 30, .spread = 10}},
    .probeAttempts = 5,
    .probeSeconds = 120,
    .probePauseMs = 100,
};

// Counts reports per class and decides what each one leads to. Not locked:
// the session calls it under its error lock.
class RetryAccounting {
 public:
  RetryAccounting();

  // Classifies one report; `current` then holds the resulting error.
  int32_t classify(const DLEErrorReport& report);

  void copyLastError(DLEErrorInfo& out) const { out = current_; }
  const DLEErrorInfo& current() const { return current_; }

  // Forgets the class counts (not the per-segment ones).
  void clearCounts() { classCounts_.clear(); }

  // Forgets the counts of the intermittent classes: data flows again.
  void resetIntermittentCounts();

  // Classes whose failed request no retry can mend.
  static bool isFatalHttpClass(int32_t errorClass);

  uint64_t classCount(int32_t errorClass) const;

  // Back-off waits come from a generator seeded with the time at each draw;
  // a test gives a seed so the draws repeat.
  void setBackoffSeedForTesting(uint32_t seed) {
    testSeed_ = seed;
    generator_.seed(seed);
  }

 private:
  uint32_t drawBackoff();
  int32_t retryWithinLimit(int32_t errorClass, uint64_t count, uint64_t limit, const char* name,
                           bool resetAtLimit);

  std::vector<int32_t> intermittentClasses_;
  DLEErrorInfo current_;
  std::map<int32_t, uint64_t> classCounts_;
  std::map<int64_t, uint64_t> segmentFailureCounts_;
  std::optional<uint32_t> testSeed_;
  std::minstd_rand generator_;
};

}  // namespace dle
