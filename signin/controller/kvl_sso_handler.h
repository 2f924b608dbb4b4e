#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace talvo::kvl::internal {

// Why the controller's recurring sign-in state check runs early.
enum AuthCheckTrigger : int32_t {
  kAuthCheckNone = -1,
  kAuthCheckDeviceTokenInvalidated = 1,
  kAuthCheckDeviceTokenRemoved = 2,
  kAuthCheckDeviceTokenAdded = 3,
};

// Watches the shared sign-in flag file that other applications of the family
// change, and tells the controller (through its callback) that the device
// token was added or removed. One instance per process, replaced by every
// GetInstance.
//
// The watching itself is not built yet: an instance is made stopped, and
// StartWatching and Stop only move the stopped flag, so the controller's
// start and shut-down already run through it.
class KvlSSOHandler {
 public:
  using Callback = std::function<void(AuthCheckTrigger)>;

  // Stops the process's instance when it is watching, and replaces it by a
  // new, stopped one with `callback`.
  static std::shared_ptr<KvlSSOHandler> GetInstance(Callback callback);

  explicit KvlSSOHandler(Callback callback) : callback_(std::move(callback)) {}
  KvlSSOHandler(const KvlSSOHandler&) = delete;
  KvlSSOHandler& operator=(const KvlSSOHandler&) = delete;

  void StartWatching();
  void Stop();
  bool IsStopped() const { return stopped_.load(); }

 private:
  Callback callback_;
  std::atomic<bool> stopped_{true};
};

}  // namespace talvo::kvl::internal
