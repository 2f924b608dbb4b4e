#pragma once

#include <cstdint>
#include <string>

#include "download/dle_errors.h"
#include "download/dle_mutex.h"
#include "platform/unique_fd.h"

namespace dle {

// The engine's handle on one local file, opened for update. Reads, writes and
// closing are atomic with respect to each other, so the file-writing thread, a
// reading planner and a closing thread may share one handler. The call that
// waits for the device (syncData) works on a duplicate of the descriptor
// outside the lock: it holds up neither the writes nor a close, and a close
// or rename while it waits leaves it working on the same file.
// Every failure leaves its cause in lastError() (class 1, file system).
class DLEFileHandler {
 public:
  DLEFileHandler() = default;
  ~DLEFileHandler() { close(); }
  DLEFileHandler(const DLEFileHandler&) = delete;
  DLEFileHandler& operator=(const DLEFileHandler&) = delete;

  // Opens an existing file (a link at the path is refused), retrying once
  // after 500 ms. Called before other threads use the handler.
  bool open(const std::string& path);

  // Writes all `length` bytes at the absolute offset.
  bool writeAt(uint64_t offset, const void* bytes, uint32_t length);

  // Copies up to `length` bytes from the offset; buffer bytes beyond the end
  // of the file are left as they were.
  bool readAt(uint64_t offset, void* buffer, uint32_t length);

  // Puts what was written on the device (a data sync).
  bool syncData();

  // Everything from the offset to the end of the file.
  bool readToEnd(uint64_t offset, std::string& data);

  // Always true.
  bool close();

  bool isOpen();
  DLEErrorReport lastError();

 private:
  // Class 1 with the code for a failed file operation on this handler's file.
  void noteFailure(int hostErrno);
  // A duplicate of the descriptor (invalid when the file is closed).
  platform::UniqueFd duplicate();

  DLEMutex lock_;
  platform::UniqueFd fd_;
  DLEErrorReport lastError_;
  std::string path_;
};

}  // namespace dle
