#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// The input as a string, for parsers of text.
inline std::string Text(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// An anonymous in-memory file holding the input, for readers that take a
// descriptor; its offset is at the start. Closed with the object.
class MemoryFile {
 public:
  MemoryFile(const uint8_t* data, size_t size);
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The path of a regular file named `name` holding the input, for readers that
// take a path. The file lies in a folder of its own made once per process
// (removed at exit) and is rewritten for every input.
std::string ScratchFile(const char* name, const uint8_t* data, size_t size);
// The process's scratch folder.
const std::string& ScratchFolder();

}  // namespace fuzz
