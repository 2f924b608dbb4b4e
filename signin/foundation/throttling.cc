/*
 * Limits how many requests of one key may go in a time window. QisThrottlingConfig holds the
 * limits; a ThrottledRequestState holds one key's count and window start and judges a further
 * request against the limits the caller passes in. A request raises the count, opens a new window
 * or is refused, and the counters are read and changed under the state's mutex.
 */
#include "signin/foundation/throttling.h"

#include "platform/timing.h"
#include "signin/foundation/kvl_lib_context.h"
#include "signin/foundation/log_mutex.h"
#include "signin/foundation/signin_logger.h"

namespace talvo::kvl::internal {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

int64_t NowNanos() {
  return platform::Timing::NowMs() * 1'000'000;
}

}  // namespace

QisThrottlingConfig* QisThrottlingConfig::GetInstance() {
  // Made once under the language's own guard; it lives until process exit.
  static QisThrottlingConfig* instance = new QisThrottlingConfig();
  return instance;
}

QisThrottlingConfig::QisThrottlingConfig()
    : name_("QisThrottlingConfig"),
      defaultSettings_(std::make_shared<const ThrottlingConfig>()),
      profileSettings_(std::make_shared<const ThrottlingConfig>()),
      accessTokenSettings_(std::make_shared<const ThrottlingConfig>()),
      continueTokenSettings_(std::make_shared<const ThrottlingConfig>()) {}

ThrottledRequestState::ThrottledRequestState(std::string key, int32_t kind)
    : key_(std::move(key)), kind_(kind) {
  // The request that creates the state is already counted, so a threshold of 10 leaves nine more
  // in the first window.
  Reset();
}

void ThrottledRequestState::Reset() {
  std::lock_guard lock(mutex_);
  count_ = 1;
  firstTime_ = NowNanos();
}

bool ThrottledRequestState::ValidateNextRequest(ThrottlingConfig settings) {
  const int64_t now = NowNanos();
  std::lock_guard stateLock(mutex_);
  const int64_t windowEnd = firstTime_ + settings.windowSeconds * kNanosPerSecond;
  bool accepted = true;
  // The decision is logged under the state's lock (then LogMutex), so lines
  // appear in the order the decisions were taken.
  std::lock_guard logLock(LogMutex);
  Logger* logger = GetLogger("ThrottledRequestState", "", "");
  const long nowNs = static_cast<long>(now);
  // Fullness is tested before the window's age: with the defaults, a key full at 5 s is refused
  // until 40 s, window and block together, not just until the window ends at 30 s. A refusal
  // changes neither counter, so repeated tries do not lengthen the block.
  if (count_ >= settings.thresholdCount) {
    const int64_t blockEnd = windowEnd + settings.blockSeconds * kNanosPerSecond;
    if (now < blockEnd) {
      accepted = false;
      if (logger)
        logger->Info("%s: Throttle Request: %s Type: %d will blocked till: %ld. Current time: %ld",
                     "ValidateNextRequest", key_.c_str(), kind_, static_cast<long>(blockEnd),
                     nowNs);
    } else {
      count_ = 1;
      firstTime_ = now;
      if (logger)
        logger->Info(
            "%s: Throttle Request: %s Type: %d blocked status removed. First & Current "
            "time: %ld",
            "ValidateNextRequest", key_.c_str(), kind_, nowNs);
    }
  } else if (now < windowEnd) {
    // The count reaches the threshold on an accepted request: 9 becomes 10 here, and the next call
    // finds the window full.
    ++count_;
    if (logger)
      logger->Info(
          "%s: Throttle Request: %s Type: %d Req_count: %d and Max_Thershold: %d. Current "
          "time: %ld",
          "ValidateNextRequest", key_.c_str(), kind_, count_, settings.thresholdCount, nowNs);
  } else {
    count_ = 1;
    firstTime_ = now;
    if (logger)
      logger->Info(
          "%s: Throttle Request: %s Type: %d reset current state. First & Current time: "
          "%ld",
          "ValidateNextRequest", key_.c_str(), kind_, nowNs);
  }
  return accepted;
}

}  // namespace talvo::kvl::internal
