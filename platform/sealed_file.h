#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "platform/unique_fd.h"

namespace platform {

// A private copy of a file's bytes that nobody can change: an anonymous
// memory file sealed against writing, shrinking and growing. Whatever is
// checked on the copy is what a later reader of the copy gets, however the
// original changes meanwhile; a library is loaded from Path().
class SealedFile {
 public:
  // Copies the regular file at `path` (of at most `maxBytes`). None when it
  // cannot be read or sealed; `error` (when given) receives the reason.
  static std::optional<SealedFile> Copy(const std::string& path, size_t maxBytes,
                                        std::string* error = nullptr);

  // The file the bytes came from.
  const std::string& sourcePath() const { return sourcePath_; }
  int fd() const { return fd_.get(); }
  size_t size() const { return size_; }
  // "/proc/self/fd/N": opens the sealed copy itself, for as long as this object lives.
  std::string Path() const;

 private:
  SealedFile(UniqueFd fd, std::string sourcePath, size_t size)
      : fd_(std::move(fd)), sourcePath_(std::move(sourcePath)), size_(size) {}

  UniqueFd fd_;
  std::string sourcePath_;
  size_t size_ = 0;
};

}  // namespace platform
