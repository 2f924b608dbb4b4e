/*
 * Reports changes of one file by watching its parent folder and filtering the entries by name.
 * Start opens the folder watch, publishes it under the mutex and then blocks in Run on the
 * caller's thread, where NotifyStatus reads the file and calls back. Stop, from another thread,
 * wakes a running watch or leaves a flag that the next Start uses up.
 */
#include "signin/foundation/kvl_file_watcher.h"

#include "platform/folder_watch.h"
#include "signin/foundation/signin_file_utils.h"

namespace talvo::kvl::internal {

std::shared_ptr<KvlFileWatcher> KvlFileWatcher::Create(const std::string& filePath,
                                                       StatusCallback callback) {
  return std::make_shared<KvlFileWatcher>(filePath, std::move(callback));
}

std::shared_ptr<KvlFileWatcher> KvlFileWatcher::Create(const std::string& filePath,
                                                       TimedStatusCallback callback) {
  return std::make_shared<KvlFileWatcher>(filePath, std::move(callback));
}

namespace {

KvlFileWatcher::TimedStatusCallback Untimed(KvlFileWatcher::StatusCallback callback) {
  // An empty callback must stay empty: wrapped in a lambda it would pass the test in NotifyStatus
  // and throw std::bad_function_call when called.
  if (!callback)
    return nullptr;
  return [callback = std::move(callback)](KvlFileWatcher_Status status, std::string& text,
                                          int64_t) { callback(status, text); };
}

}  // namespace

KvlFileWatcher::KvlFileWatcher(std::string filePath, StatusCallback callback)
    : filePath_(std::move(filePath)), callback_(Untimed(std::move(callback))) {}

KvlFileWatcher::KvlFileWatcher(std::string filePath, TimedStatusCallback callback)
    : filePath_(std::move(filePath)), callback_(std::move(callback)) {}

KvlFileWatcher::~KvlFileWatcher() {
  Stop();
}

void KvlFileWatcher::Start() {
  std::string folder = filePath_;
  std::string name;
  StripLastPathComponent(folder);
  GetBaseName(filePath_, name);
  std::shared_ptr<platform::FolderWatch> watch = platform::FolderWatch::Open(folder);
  if (!watch) {
    NotifyStatus(kKvlFileWatcherStartFailed);
    return;
  }
  {
    // Testing the flag and setting running_ under one lock means a Stop lands either before, as a
    // pending flag, or after, as a wake-up.
    std::lock_guard lock(mutex_);
    if (stopPending_) {
      stopPending_ = false;
      return;
    }
    platformData_ = watch;
    running_ = true;
  }
  // Runs without the mutex, since Stop needs it to reach the watch.
  watch->Run([this, &name](const std::string& entry) {
    // An empty name means the kernel dropped events: the file may have
    // changed.
    if (entry.empty() || entry == name)
      NotifyStatus(kKvlFileWatcherChanged);
  });
  // Both change together, because Stop uses platformData_ whenever running_ is true.
  std::lock_guard lock(mutex_);
  running_ = false;
  platformData_.reset();
}

// The pending stop is a flag, not a count: two calls before a Start cancel only that one Start.
void KvlFileWatcher::Stop() {
  std::lock_guard lock(mutex_);
  if (running_)
    platformData_->Wake();
  else
    stopPending_ = true;
}

void KvlFileWatcher::NotifyStatus(KvlFileWatcher_Status status) {
  if (!callback_)
    return;
  std::string text;
  int64_t modifiedNs = 0;
  if (status == kKvlFileWatcherChanged &&
      !ReadFileWithModificationTimeNs(filePath_, text, modifiedNs)) {
    // Resets both outputs, so a failed read is reported with an empty text and time 0 whatever it
    // left in them.
    text.clear();
    modifiedNs = 0;
    status = kKvlFileWatcherReadFailed;
  }
  callback_(status, text, modifiedNs);
}

}  // namespace talvo::kvl::internal
