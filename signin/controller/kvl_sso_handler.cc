#include "signin/controller/kvl_sso_handler.h"

#include <time.h>

#include <chrono>
#include <utility>
#include <vector>

#include "platform/timing.h"
#include "signin/foundation/shared_locations.h"
#include "signin/foundation/signin_file_utils.h"
#include "signin/foundation/thread_wrapper.h"
#include "signin/foundation/with_logger.h"

namespace talvo::kvl::internal {
namespace {

constexpr char kComponent[] = "SSOWatcher";
constexpr int64_t kNanosPerSecond = 1000000000;

std::mutex g_instanceLock;
std::shared_ptr<KvlSSOHandler>& Instance() {
  static auto* instance = new std::shared_ptr<KvlSSOHandler>();  // outlives exit-time callers
  return *instance;
}

// The file system stamps times from the coarse clock: the moment watching
// starts is taken from it too, so that a change made just after is not dated
// before it.
int64_t CoarseNowNs() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return static_cast<int64_t>(now.tv_sec) * kNanosPerSecond + now.tv_nsec;
}

int64_t WholeSeconds(int64_t nanoseconds) {
  return nanoseconds >= 0 ? nanoseconds / kNanosPerSecond
                          : -((-nanoseconds + kNanosPerSecond - 1) / kNanosPerSecond);
}

}  // namespace

std::shared_ptr<KvlSSOHandler> KvlSSOHandler::GetInstance(Callback callback) {
  std::shared_ptr<KvlSSOHandler> previous;
  auto made = std::make_shared<KvlSSOHandler>(std::move(callback));
  {
    std::lock_guard lock(g_instanceLock);
    previous = std::exchange(Instance(), made);
  }
  if (previous && !previous->IsStopped())
    previous->Stop();
  return made;
}

KvlSSOHandler::KvlSSOHandler(Callback callback) : callback_(std::move(callback)) {
  std::vector<std::string> paths;
  if (GetSSOWatchPaths(paths) != 0 || paths.empty()) {
    WithLogger(kComponent, [](Logger& log) {
      log.Error(nullptr, "%s: Can't find path to SSO check file", "KvlSSOHandler");
    });
    return;
  }
  path_ = paths.front();
}

KvlSSOHandler::~KvlSSOHandler() {
  // The watching task uses the handler.
  Stop();
}

void KvlSSOHandler::StartWatching() {
  std::lock_guard lock(watchLock_);
  stopped_.store(false);
  if (path_.empty() || watching_.valid())
    return;
  {
    std::lock_guard file(fileLock_);
    watchStartNs_ = CoarseNowNs();
    lastProcessedNs_ = watchStartNs_;
    lastProcessedContent_.clear();
  }
  watching_ = ThreadWrapper::RunAsync([this] { StartSSOFileWatcher(); }, "AuthStatusFileWatcher");
}

void KvlSSOHandler::StartSSOFileWatcher() {
  WithLogger(kComponent, [](Logger& log) { log.Debug("%s: invoked", "StartSSOFileWatcher"); });
  KvlFileWatcher::TimedStatusCallback onChange = [this](KvlFileWatcher_Status status,
                                                        std::string& content, int64_t modifiedNs) {
    OnFlagFileChanged(status, content, modifiedNs);
  };
  std::shared_ptr<KvlFileWatcher> watcher = KvlFileWatcher::Create(path_, std::move(onChange));
  {
    // A Stop that came before the watcher existed ends the task here.
    std::lock_guard lock(watchLock_);
    if (stopped_.load())
      return;
    watcher_ = watcher;
  }
  watcher->Start();
}

void KvlSSOHandler::Stop() {
  stopped_.store(true);
  std::shared_ptr<KvlFileWatcher> watcher;
  std::future<void> watching;
  {
    std::lock_guard lock(watchLock_);
    watcher = std::move(watcher_);
    watching = std::move(watching_);
  }
  if (watcher)
    watcher->Stop();
  if (watching.valid())
    watching.wait();
  {
    // A delivery under way ends first; a waiter that has not looked yet sees
    // the stopped flag.
    std::lock_guard lock(debounceLock_);
  }
  debounceCondition_.notify_all();
}

void KvlSSOHandler::OnFlagFileChanged(KvlFileWatcher_Status status, const std::string& content,
                                      int64_t modifiedNs) {
  if (path_.empty())
    return;
  // A change's content and time were read together; reading the time again
  // here could take a newer change's time for older content.
  int64_t modified = modifiedNs;
  if (status != kKvlFileWatcherChanged && !GetFileModificationTimeNs(path_, modified))
    return;
  std::lock_guard lock(fileLock_);
  if (modified < watchStartNs_)
    return;  // made before watching started
  if (status != kKvlFileWatcherChanged) {
    WithLogger(kComponent, [](Logger& log) {
      log.Error(nullptr, "%s: Couldn't read KVLU flag file", "operator()");
    });
    return;
  }
  // A repeated event or write: the same content within the same second. A
  // different content within the second (a sign-out right after a sign-in)
  // goes through.
  if (WholeSeconds(modified) <= WholeSeconds(lastProcessedNs_) && content == lastProcessedContent_)
    return;
  if (ProcessSSOFileData(content)) {
    lastProcessedNs_ = modified;
    lastProcessedContent_ = content;
  }
}

bool KvlSSOHandler::ProcessSSOFileData(const std::string& content) {
  WithLogger(kComponent, [](Logger& log) { log.Debug("%s: invoked", "ProcessSSOFileData"); });
  if (content == "SIGNIN") {
    WithLogger(kComponent,
               [](Logger& log) { log.Info("%s: KVLU add token detected", "ProcessSSOFileData"); });
    CallbackAsync(kAuthCheckDeviceTokenAdded, 5);
    return true;
  }
  if (content == "SIGNOUT") {
    WithLogger(kComponent, [](Logger& log) {
      log.Info("%s: KVLU remove token detected", "ProcessSSOFileData");
    });
    CallbackAsync(kAuthCheckDeviceTokenRemoved, 5);
    return true;
  }
  WithLogger(kComponent, [&](Logger& log) {
    log.Error(nullptr, "%s: Unknown KVLU flag content: %s", "ProcessSSOFileData", content.c_str());
  });
  return false;
}

void KvlSSOHandler::CallbackAsync(AuthCheckTrigger trigger, uint32_t delaySeconds) {
  std::lock_guard lock(debounceLock_);
  debounceDeadline_ = platform::Timing::Deadline(
      platform::Timing::Nominal(static_cast<int64_t>(delaySeconds) * 1000));
  pendingTrigger_ = trigger;
  if (waiting_)
    return;  // the running waiter serves the new deadline and trigger
  waiting_ = true;
  ThreadWrapper::RunDetached([self = shared_from_this()] { self->WaitAndDeliver(); }, "");
}

void KvlSSOHandler::WaitAndDeliver() {
  std::unique_lock lock(debounceLock_);
  for (;;) {
    if (stopped_.load()) {
      waiting_ = false;
      return;
    }
    if (std::chrono::steady_clock::now() >= debounceDeadline_)
      break;
    debounceCondition_.wait_until(lock, debounceDeadline_);
  }
  if (callback_)
    callback_(pendingTrigger_);
  waiting_ = false;
}

}  // namespace talvo::kvl::internal
