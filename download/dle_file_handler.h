#pragma once

#include <cstdint>
#include <string>

#include "download/dle_errors.h"
#include "download/dle_mutex.h"
#include "platform/unique_fd.h"

namespace dle {

// The engine's handle on one local file, opened for update. Reads, writes and
// closing are atomic with respect to each other, so the file-writing thread, a
// reading planner and a closing thread may share one handler. Every failure
// leaves its cause in lastError() (class 1, file system).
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
  // Starts writing the range to the device, not waiting for it (a hint).
  void startWriteback(uint64_t offset, uint32_t length);

  // Everything from the offset to the end of the file.
  bool readToEnd(uint64_t offset, std::string& data);

  // Always true.
  bool close();

  bool isOpen();
  DLEErrorReport lastError();

 private:
  // Class 1 with the code for a failed file operation on this handler's file.
  void noteFailure(int hostErrno);

  DLEMutex lock_;
  platform::UniqueFd fd_;
  DLEErrorReport lastError_;
  std::string path_;
};

}  // namespace dle
