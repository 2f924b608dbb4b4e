/*
 * Turns raw failures into the engine's own codes and decides whether the download tries again at
 * once, waits, pauses for the user or fails. Host errno values are first renumbered, and file
 * errors then pick a code and message by that number. Each report to classify raises a count for
 * its class, fills current_ and yields an action, so the same failure can get a different answer
 * depending on the reports before it.
 */
#include "download/dle_errors.h"

#include <errno.h>

#include <algorithm>
#include <ctime>

#include "download/engine_log.h"
#include "platform/error_numbers.h"

namespace dle {
// Several host numbers fold into one engine number, so the original errno cannot be recovered from
// the result. EPERM and EROFS both come out as 13, for example.
int64_t engineErrorNumber(int hostErrno) {
  switch (hostErrno) {
    case EACCES:
    case EPERM:
    case EROFS:
      return kErrnoAccessDenied;
    case ENAMETOOLONG:
    case EINVAL:
      return kFileInvalidFileName;
    case ENOSPC:
    case EDQUOT:
      return kNoRoomLeft;
    default:
      return platform::BsdErrorNumber(hostErrno);
  }
}

// Expects a number already in the engine's terms, as engineErrorNumber returns. Every code pauses
// and reports; only the fallback branch withdraws userRetryable, and it leaves the path out of the
// message.
void fillFileSystemError(int64_t code, DLEErrorInfo& info, const std::string& path) {
  info.extendedErrorCode = code;
  info.errorAction = kActionPauseAndReport;
  info.userRetryable = true;
  if (code == kErrnoAccessDenied || code == kFileWriteNoPermission) {
    info.errorType = ERROR_WRITE_PERMISSION;
    info.message =
        "Access is denied to read or write the file (or directory) at the given location: " + path;
  } else if (code == kFileInvalidFileName) {
    info.errorType = ERROR_BAD_PATH_NAME;
    info.message =
        "The path used is invalid or unavailable and hence operation is not permitted at this "
        "path:" +
        path;
  } else if (code == kNoRoomLeft) {
    info.errorType = ERROR_OUTPUT_DISK_FULL;
    info.message = "The disk is full to create file at:" + path;
  } else {
    info.errorType = ERROR_FILE_HANDLING;
    info.message = "There is some error in handling the file system.";
    info.userRetryable = false;
  }
}

// ERROR_HTTP_SERVER_UNREACHABLE and http_backoff_error are not in this list, so their counts
// survive resetIntermittentCounts.
RetryAccounting::RetryAccounting()
    : intermittentClasses_{http_timeout_error, kClassUnreadableResponse, ERROR_HTTP_INTERMITTENT,
                           ERROR_HTTP_CONNECTION_ERR} {
  current_.clear();
}

bool RetryAccounting::isFatalHttpClass(int32_t errorClass) {
  return errorClass == kClassHttpFailure || errorClass == kClassFatalHttp ||
         errorClass == kClassNotFound || errorClass == kClassAuthentication;
}

// Looks up with find because operator[] would insert an entry and could not be used in a const
// method.
uint64_t RetryAccounting::classCount(int32_t errorClass) const {
  auto found = classCounts_.find(errorClass);
  return found == classCounts_.end() ? 0 : found->second;
}

void RetryAccounting::resetIntermittentCounts() {
  for (int32_t errorClass : intermittentClasses_) {
    auto found = classCounts_.find(errorClass);
    if (found == classCounts_.end())
      continue;
    // The log line reads the entry, so it must come before the erase that invalidates the
    // iterator.
    logInfo("resetting intermitent error %d from to %llu to 0", errorClass,
            static_cast<unsigned long long>(found->second));
    classCounts_.erase(found);
  }
}

// Tests whether a seed was given, not its value, so a seed of 0 still repeats its draws. Without
// one, two draws within the same second return the same number.
uint32_t RetryAccounting::drawBackoff() {
  if (!testSeed_)
    generator_.seed(static_cast<uint32_t>(std::time(nullptr)));
  return static_cast<uint32_t>(generator_());
}

// The count already includes the present report: with a limit of 12, reports 1 to 12 retry and the
// 13th pauses. With resetAtLimit the 14th counts as 1 and retries again; without it every later
// report pauses until the counts are cleared.
int32_t RetryAccounting::retryWithinLimit(int32_t errorClass, uint64_t count, uint64_t limit,
                                          const char* name, bool resetAtLimit) {
  if (count <= limit)
    return kActionRetryNow;
  if (resetAtLimit) {
    classCounts_[errorClass] = 0;
    logInfo("Retry count overshoot for %s - %llu", name, static_cast<unsigned long long>(count));
  } else {
    logError("Retry count overshoot for %s - %llu", name, static_cast<unsigned long long>(count));
  }
  return kActionPauseAndReport;
}

int32_t RetryAccounting::classify(const DLEErrorReport& report) {
  current_.extendedErrorCode = report.extendedCode;
  current_.message = report.message;
  current_.userRetryable = true;
  current_.errorAction = kActionPauseAndReport;
  const int32_t errorClass = report.errorClass;
  // Kept as a copy, since the map entry may be zeroed below while the log still needs the number
  // reached.
  const uint64_t count = ++classCounts_[errorClass];

  int32_t action = kActionPauseAndReport;
  // Sets the local action, not current_.errorAction, because the assignment after the switch
  // overwrites that field.
  auto fatal = [&](int32_t code) {
    current_.errorType = code;
    current_.userRetryable = false;
    action = kActionFatal;
  };
  switch (errorClass) {
    case kClassNone:
      current_.errorType = ERROR_NONE;
      action = kActionNoError;
      break;
    // The report carries no path, so the message ends where the path would stand. The call
    // replaces the report's own message and may clear userRetryable.
    case kClassFileSystem:
      fillFileSystemError(report.extendedCode, current_, "");
      break;
    case kClassWritePermission:
      current_.errorType = ERROR_WRITE_PERMISSION;
      break;
    case kClassDiskFull:
      current_.errorType = ERROR_OUTPUT_DISK_FULL;
      break;
    case kClassNotFound:
      fatal(ERROR_HTTP_INVALID_URL);
      break;
    case ERROR_HTTP_SERVER_UNREACHABLE:
      current_.errorType = ERROR_NETWORK_UNAVAILABLE;
      action = retryWithinLimit(errorClass, count, kRetryPolicy.classRetries,
                                "ERROR_HTTP_SERVER_UNREACHABLE", false);
      break;
    case ERROR_HTTP_CONNECTION_ERR:
      current_.errorType = ERROR_SERVER_UNRESPONSIVE;
      action = retryWithinLimit(errorClass, count, kRetryPolicy.classRetries,
                                "ERROR_HTTP_CONNECTION_ERR", true);
      break;
    case http_timeout_error:
      current_.errorType = ERROR_SERVER_UNRESPONSIVE;
      action = retryWithinLimit(errorClass, count, kRetryPolicy.classRetries, "http_timeout_error",
                                true);
      break;
    case kClassAuthentication:
      fatal(ERROR_CLIENT_AUTHENTICATION_REQUIRED);
      logInfo("Setting Fatal error for status code 401");
      break;
    case kClassProxyAuthentication:
      current_.errorType = ERROR_PROXY_AUTHENTICATION_REQUIRED;
      break;
    // Both classes log under one name but are counted apart, so each has its own 12 retries.
    case ERROR_HTTP_INTERMITTENT:
    case kClassUnreadableResponse:
      current_.errorType = ERROR_HTTP_FAILURE;
      action = retryWithinLimit(errorClass, count, kRetryPolicy.classRetries,
                                "ERROR_HTTP_INTERMITTENT", true);
      break;
    case http_backoff_error: {
      current_.errorType = ERROR_HTTP_FAILURE;
      // The count is at least 1 here, so count - 1 is a valid index. A third report finds no wait
      // left and keeps the initial pause action.
      if (count <= std::size(kRetryPolicy.backoffWaits)) {
        const RetryPolicy::BackoffWait& range = kRetryPolicy.backoffWaits[count - 1];
        // With least 10 and spread 5, a draw of 13 gives 13 % 5 + 10 = 13 seconds; a Retry-After
        // of 45 would then replace it.
        uint64_t wait = drawBackoff() % range.spread + range.least;
        current_.retryAfterSeconds =
            static_cast<int64_t>(std::max<uint64_t>(wait, report.retryAfterSeconds));
        action = kActionRetryAfterWait;
        logInfo("Retrying in http_backoff_error. Retry Count- %llu, Retry Val- %llu",
                static_cast<unsigned long long>(count), static_cast<unsigned long long>(wait));
      } else {
        classCounts_[errorClass] = 0;
        logInfo("Retry count overshoot for http_backoff_error - %llu",
                static_cast<unsigned long long>(count));
      }
      break;
    }
    case kClassHungConnection:
      current_.errorType = ERROR_SERVER_UNRESPONSIVE;
      break;
    case ERROR_SEGMENT_VALIDATION_FAILURE: {
      current_.errorType = ERROR_DOWNLOAD_FILE_INVALID;
      // The limit applies to this segment's own count; the class count rises too but is not
      // consulted.
      const uint64_t segmentCount =
          ++segmentFailureCounts_[static_cast<int64_t>(report.segmentIndex)];
      if (segmentCount <= kRetryPolicy.segmentValidationRetries) {
        action = kActionRetryNow;
      } else {
        segmentFailureCounts_[static_cast<int64_t>(report.segmentIndex)] = 0;
        logInfo("Retry count overshoot for ERROR_SEGMENT_VALIDATION_FAILURE - %llu",
                static_cast<unsigned long long>(segmentCount));
        // Set directly rather than through fatal(), so userRetryable stays true.
        action = kActionFatal;
      }
      break;
    }
    default:
      // Classes 4, 5, 15, 17, 19 and any other value: a failure no retry mends.
      fatal(ERROR_HTTP_FAILURE);
      break;
  }
  current_.errorAction = action;
  return action;
}

}  // namespace dle
