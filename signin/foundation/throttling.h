#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace talvo::kvl::internal {

// One request kind's limits.
struct ThrottlingConfig {
  int32_t windowSeconds = 30;
  int32_t blockSeconds = 10;
  int32_t thresholdCount = 10;
};

// The process-wide throttle settings, one set per identity-service request
// kind (0 profile, 1 access token, 2 continue token, any other the default
// set). They do not change once made.
class QisThrottlingConfig {
 public:
  static QisThrottlingConfig* GetInstance();

  ThrottlingConfig GetDefaultSettings() const { return *defaultSettings_; }
  ThrottlingConfig GetProfileSettings() const { return *profileSettings_; }
  ThrottlingConfig GetAccessTokenSettings() const { return *accessTokenSettings_; }
  ThrottlingConfig GetContinueTokenSettings() const { return *continueTokenSettings_; }

 private:
  QisThrottlingConfig();

  std::string name_;
  std::shared_ptr<const ThrottlingConfig> defaultSettings_;
  std::shared_ptr<const ThrottlingConfig> profileSettings_;
  std::shared_ptr<const ThrottlingConfig> accessTokenSettings_;
  std::shared_ptr<const ThrottlingConfig> continueTokenSettings_;
};

// The counters of one request key. Making the state counts as the key's first
// accepted request. Times come from the timing object's steady clock, so a
// change of the wall clock neither opens nor closes a block.
class ThrottledRequestState {
 public:
  ThrottledRequestState(std::string key, int32_t kind);

  // Restarts the window now with a count of 1.
  void Reset();

  // Whether one more request of this key may go now: accepted while the
  // window has room, or once the window and the block after a full one are
  // over (a new window then opens). Logs its decision as "ThrottledRequestState"
  // while holding the state's lock.
  bool ValidateNextRequest(ThrottlingConfig settings);

 private:
  const std::string key_;
  const int32_t kind_;
  std::mutex mutex_;  // guards the two below
  int32_t count_ = 0;
  int64_t firstTime_ = 0;  // nanoseconds of the steady clock
};

}  // namespace talvo::kvl::internal
