/*
 * Does positioned reads and writes on one open local file and turns failed system calls into a
 * report that the caller fetches afterwards. One lock guards the descriptor, the path and that
 * report. open must succeed first; until then, and after close, reads, writes and syncs answer
 * false. Reads and writes carry their own offset, so no file position is shared between threads.
 */
#include "download/dle_file_handler.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "download/engine_log.h"
#include "download/local_file_utils.h"
#include "platform/file_io.h"
#include "platform/timing.h"

namespace dle {
namespace {

// Without O_CREAT a missing file is an error, not a new empty file.
int OpenForUpdate(const std::string& path) {
  return ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
}

// A full volume says so itself. Otherwise the room left tells a full volume or
// quota from any other failure. A path that cannot be examined (the file
// vanished, its folder was replaced) has no room to measure and counts as
// full: the user is offered a retry, which makes the file afresh.
int64_t FailureCode(const std::string& path, int hostErrno) {
  if (engineErrorNumber(hostErrno) == kNoRoomLeft)
    return kNoRoomLeft;
  return static_cast<int64_t>(fileErrorCodeForPath(path, 0));
}

}  // namespace

// The caller holds lock_ and passes errno by value, taken at once, because the calls made here may
// change errno before strerror needs it.
void DLEFileHandler::noteFailure(int hostErrno) {
  lastError_.errorClass = kClassFileSystem;
  lastError_.extendedCode = FailureCode(path_, hostErrno);
  lastError_.message = strerror(hostErrno);
}

bool DLEFileHandler::open(const std::string& path) {
  int fd = OpenForUpdate(path);
  if (fd < 0) {
    logError("File handle for %s couldn't be initialised. Retrying now.", path.c_str());
    platform::Timing::Sleep(std::chrono::milliseconds(500));
    fd = OpenForUpdate(path);
  }
  // Kept before the lock and the logging, either of which may overwrite errno. It means something
  // only when fd is negative.
  const int error = errno;
  std::lock_guard hold(lock_);
  if (fd < 0) {
    logError("Retry count: %d reached, but File handle for %s couldn't be initialised.", 2,
             path.c_str());
    // noteFailure would examine path_, which still names the file opened before, if any, so the
    // report is filled from the path just tried.
    lastError_.errorClass = kClassFileSystem;
    lastError_.extendedCode = FailureCode(path, error);
    lastError_.message = strerror(error);
    return false;
  }
  fd_.reset(fd);
  path_ = path;
  return true;
}

bool DLEFileHandler::writeAt(uint64_t offset, const void* bytes, uint32_t length) {
  std::lock_guard hold(lock_);
  bool written = false;
  if (!fd_.valid()) {
    logWarn("file handler not initialized");
  } else if (platform::WriteAllAt(fd_.get(), bytes, length, offset)) {
    written = true;
  } else {
    noteFailure(errno);
  }
  // Replaces the system's text from noteFailure; the class and code it set stay.
  if (!written)
    lastError_.message = "Failed to write the segment in the file which is to be downloaded";
  return written;
}

platform::UniqueFd DLEFileHandler::duplicate() {
  std::lock_guard hold(lock_);
  if (!fd_.valid())
    return platform::UniqueFd();
  return platform::UniqueFd(fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
}

bool DLEFileHandler::syncData() {
  platform::UniqueFd fd = duplicate();
  if (!fd.valid()) {
    logWarn("file handler not initialized");
    return false;
  }
  if (platform::SyncData(fd.get()))
    return true;
  const int error = errno;
  std::lock_guard hold(lock_);
  noteFailure(error);
  return false;
}

bool DLEFileHandler::readAt(uint64_t offset, void* buffer, uint32_t length) {
  std::lock_guard hold(lock_);
  if (!fd_.valid()) {
    logWarn("file handler not initialized");
    return false;
  }
  size_t got = 0;
  if (!platform::ReadAllAt(fd_.get(), buffer, length, offset, got)) {
    noteFailure(errno);
    return false;
  }
  return true;
}

bool DLEFileHandler::readToEnd(uint64_t offset, std::string& data) {
  std::lock_guard hold(lock_);
  data.clear();
  if (!fd_.valid()) {
    logWarn("file handler not initialized");
    return false;
  }
  char chunk[65536];
  for (uint64_t at = offset;;) {
    ssize_t got = pread(fd_.get(), chunk, sizeof chunk, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      noteFailure(errno);
      // Drops the chunks read so far, so a failure never hands back part of the file.
      data.clear();
      return false;
    }
    if (got == 0)
      return true;
    // A 100000-byte file read from 0 may come as 65536 bytes, then 34464, then 0, which ends the
    // loop.
    data.append(chunk, static_cast<size_t>(got));
    at += static_cast<uint64_t>(got);
  }
}

bool DLEFileHandler::close() {
  std::lock_guard hold(lock_);
  fd_.reset();
  return true;
}

bool DLEFileHandler::isOpen() {
  std::lock_guard hold(lock_);
  return fd_.valid();
}

DLEErrorReport DLEFileHandler::lastError() {
  std::lock_guard hold(lock_);
  return lastError_;
}

}  // namespace dle
