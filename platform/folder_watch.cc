/*
 * Turns the inotify events of one folder into callbacks on the thread that calls Run. Open
 * prepares both descriptors and the watch, so changes made between Open and Run are queued and
 * reported later. Run sleeps in poll on the event queue and a wake counter together, which lets
 * another thread end it without a timeout.
 */
#include "platform/folder_watch.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>

#include <cstdint>
#include <cstring>

namespace platform {

std::unique_ptr<FolderWatch> FolderWatch::Open(const std::string& folder) {
  UniqueFd inotify(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  UniqueFd wake(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!inotify.valid() || !wake.valid())
    return nullptr;
  // IN_ONLYDIR is no event but a condition: adding the watch fails when the path is not a folder.
  const uint32_t events =
      IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR;
  if (inotify_add_watch(inotify.get(), folder.c_str(), events) < 0)
    return nullptr;
  return std::unique_ptr<FolderWatch>(new FolderWatch(std::move(inotify), std::move(wake)));
}

bool FolderWatch::Run(const std::function<void(const std::string& name)>& onEntry) {
  // Room for many events at once; each is a header and a NUL-padded name.
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {inotify_.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    // The wake-up is looked at first, so it wins over events that are waiting; they stay queued
    // for a later Run. Reading sets the counter back to 0, so several wake-ups given before this
    // point end one Run only.
    if (fds[0].revents != 0) {
      uint64_t count = 0;
      if (read(wake_.get(), &count, sizeof count) < 0 && errno != EAGAIN)
        return false;
      return true;
    }
    if (fds[1].revents == 0)
      continue;
    const ssize_t got = read(inotify_.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN)
        continue;
      return false;
    }
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
      inotify_event event;
      // The header is copied out, and the next one is found by adding the header's size and
      // event.len, which counts the NUL padding too. A name of "a.txt" padded to 16 bytes puts the
      // next event 32 bytes on.
      std::memcpy(&event, buffer + at, sizeof event);
      const char* name = buffer + at + sizeof(inotify_event);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event.len);
      if (at > got)
        break;
      // An overflow event carries no name, so it must be tested before the length. Other events
      // without a name concern the folder itself and are passed over.
      if (event.mask & IN_Q_OVERFLOW)
        onEntry(std::string());
      else if (event.len > 0)
        onEntry(std::string(name, strnlen(name, event.len)));
    }
  }
}

void FolderWatch::Wake() {
  const uint64_t one = 1;
  // The counter only grows; a failed write means it is already far from 0.
  [[maybe_unused]] ssize_t written = write(wake_.get(), &one, sizeof one);
}

}  // namespace platform
