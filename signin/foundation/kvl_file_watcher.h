#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace platform {
class FolderWatch;
}

namespace talvo::kvl::internal {

// What a KvlFileWatcher reports, with a text.
enum KvlFileWatcher_Status : int32_t {
  kKvlFileWatcherChanged = 0,      // the file changed; the text is its content
  kKvlFileWatcherStartFailed = 1,  // the watch could not start; empty text
  kKvlFileWatcherReadFailed = 2,   // it changed but could not be read (gone); empty text
};

// Watches one file, through its parent folder, and reports every change of it
// with the file's content. Start runs the watch on, and blocks, the calling
// thread, where every report is made; Stop ends it from any thread.
class KvlFileWatcher {
 public:
  using StatusCallback = std::function<void(KvlFileWatcher_Status, std::string&)>;
  // Also given, with a change, the modification time (nanoseconds since 1970)
  // of the very content reported: both come from one open descriptor, so a
  // reader comparing times never dates one version by another's time. 0 with
  // the other statuses.
  using TimedStatusCallback =
      std::function<void(KvlFileWatcher_Status, std::string&, int64_t modifiedNs)>;

  static std::shared_ptr<KvlFileWatcher> Create(const std::string& filePath,
                                                StatusCallback callback);
  static std::shared_ptr<KvlFileWatcher> Create(const std::string& filePath,
                                                TimedStatusCallback callback);

  KvlFileWatcher(std::string filePath, StatusCallback callback);
  KvlFileWatcher(std::string filePath, TimedStatusCallback callback);
  // Stops first; the owner must have joined the thread that ran Start.
  ~KvlFileWatcher();
  KvlFileWatcher(const KvlFileWatcher&) = delete;
  KvlFileWatcher& operator=(const KvlFileWatcher&) = delete;

  // Watches until Stop. Reports 1 once and returns when the watch cannot be
  // set up. A Stop that came while no Start was watching (for instance just
  // before this one) is kept: this Start then returns at once, and the one
  // after it watches again.
  void Start();
  void Stop();

  // Hands `status` to the callback: for a change with the file's content (2
  // and an empty text when it cannot be read), otherwise with an empty text.
  void NotifyStatus(KvlFileWatcher_Status status);

 private:
  const std::string filePath_;
  const TimedStatusCallback callback_;
  std::mutex mutex_;  // guards the three below
  bool running_ = false;
  bool stopPending_ = false;
  std::shared_ptr<platform::FolderWatch> platformData_;
};

}  // namespace talvo::kvl::internal
