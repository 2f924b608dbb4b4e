#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/unique_fd.h"

namespace platform {

// Watches the entries of one folder (inotify): creation, modification, the
// close of a file written to, deletion and moves in and out. A wake-up
// (eventfd) ends the watch from any thread; a wake-up given before Run starts
// waiting ends that Run at once.
class FolderWatch {
 public:
  // None when the folder cannot be watched.
  static std::unique_ptr<FolderWatch> Open(const std::string& folder);

  FolderWatch(const FolderWatch&) = delete;
  FolderWatch& operator=(const FolderWatch&) = delete;

  // Waits on the calling thread and calls `onEntry` with the name of each
  // changed entry, in the order of the events, until Wake; when the kernel's
  // queue overflowed (changes were lost) the name is empty. False when
  // waiting fails.
  bool Run(const std::function<void(const std::string& name)>& onEntry);

  // Ends the Run in progress, or the next one. Safe from any thread.
  void Wake();

 private:
  FolderWatch(UniqueFd inotify, UniqueFd wake)
      : inotify_(std::move(inotify)), wake_(std::move(wake)) {}

  UniqueFd inotify_;
  UniqueFd wake_;
};

}  // namespace platform
