#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "signin/foundation/kvl_file_watcher.h"

namespace talvo::kvl::internal {

// Why the controller's recurring sign-in state check runs early.
enum AuthCheckTrigger : int32_t {
  kAuthCheckNone = -1,
  kAuthCheckDeviceTokenInvalidated = 1,
  kAuthCheckDeviceTokenRemoved = 2,
  kAuthCheckDeviceTokenAdded = 3,
};

// Watches the shared sign-in flag file that other applications of the family
// change ("SIGNIN", "SIGNOUT"), and tells the controller, 5 s (nominal) after
// the last change of a burst, that the device token was added or removed. One
// instance per process, replaced by every GetInstance.
//
// Threads: the watching task ("AuthStatusFileWatcher") runs the file watcher
// and the file callback; one detached debounce waiter at a time delivers the
// last trigger of a burst, calling the controller with the handler's
// debounce lock held (a change reported meanwhile waits for the delivery).
// Each handler debounces on its own, so a stopped handler's waiter never
// swallows a trigger of the handler that replaced it.
// Stop ends both: the waiter of a stopped handler ends without calling, and
// a delivery under way has ended when Stop returns. The debounce lock comes
// before the controller's check and request locks; nobody may hold those while
// stopping a handler.
class KvlSSOHandler : public std::enable_shared_from_this<KvlSSOHandler> {
 public:
  using Callback = std::function<void(AuthCheckTrigger)>;

  // Stops the process's instance when it is watching, and replaces it by a
  // new, stopped one with `callback`.
  static std::shared_ptr<KvlSSOHandler> GetInstance(Callback callback);

  // Stopped; the watched file is the first watch path (none, with an error
  // line, when there is no path).
  explicit KvlSSOHandler(Callback callback);
  ~KvlSSOHandler();
  KvlSSOHandler(const KvlSSOHandler&) = delete;
  KvlSSOHandler& operator=(const KvlSSOHandler&) = delete;

  // Watches from now on: changes made before are ignored. Without a path it
  // only clears the stopped flag.
  void StartWatching();
  // Ends the watch and the debounce waiter and waits for the watching task.
  void Stop();
  bool IsStopped() const { return stopped_.load(); }
  const std::string& GetWatchedPath() const { return path_; }

  // The watcher's report of a change, with the modification time of that very
  // content (for a change; the other statuses carry none and the file's time
  // is looked up). A change is dropped when it was made before watching
  // started, or when it carries the content last processed and falls in the
  // same or an earlier whole second (a repeated event or write); any other
  // readable change is processed, so that a sign-out within a second of a
  // sign-in still arrives.
  void OnFlagFileChanged(KvlFileWatcher_Status status, const std::string& content,
                         int64_t modifiedNs);
  // "SIGNIN" or "SIGNOUT" (the whole text) schedule the controller call and
  // answer true; anything else is logged and answers false. The handler must
  // be held by a shared pointer (the waiter keeps it).
  bool ProcessSSOFileData(const std::string& content);
  // Delivers `trigger` `delaySeconds` (nominal) from now, unless a later call
  // comes first (that one's trigger and time then hold).
  void CallbackAsync(AuthCheckTrigger trigger, uint32_t delaySeconds);

 private:
  void StartSSOFileWatcher();
  void WaitAndDeliver();

  const Callback callback_;
  std::string path_;
  std::atomic<bool> stopped_{true};
  std::mutex watchLock_;  // guards the two below
  std::shared_ptr<KvlFileWatcher> watcher_;
  std::future<void> watching_;
  std::mutex fileLock_;  // guards the three below; before the debounce lock
  int64_t watchStartNs_ = 0;
  int64_t lastProcessedNs_ = 0;  // of the last change processed, nanoseconds
  std::string lastProcessedContent_;
  // The debounce: the last trigger of a burst and when it is due, and
  // whether a waiter serves them. Its lock is held while the waiter calls the
  // controller.
  std::mutex debounceLock_;
  std::condition_variable debounceCondition_;
  std::chrono::steady_clock::time_point debounceDeadline_{};
  AuthCheckTrigger pendingTrigger_ = kAuthCheckNone;
  bool waiting_ = false;
};

}  // namespace talvo::kvl::internal
