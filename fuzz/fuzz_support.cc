#include "fuzz/fuzz_support.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "testbed/support/test_support.h"

namespace fuzz {
namespace {

// A short write here is a broken harness, not a finding: stop loudly.
void WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n <= 0) {
      std::perror("fuzz: write");
      std::abort();
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

MemoryFile::MemoryFile(const uint8_t* data, size_t size) {
  fd_ = memfd_create("fuzz-input", MFD_CLOEXEC);
  if (fd_ < 0) {
    std::perror("fuzz: memfd_create");
    std::abort();
  }
  WriteAll(fd_, data, size);
  lseek(fd_, 0, SEEK_SET);
}

MemoryFile::~MemoryFile() {
  close(fd_);
}

const std::string& ScratchFolder() {
  static const std::string folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "vandry-fuzz-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
      std::perror("fuzz: mkdtemp");
      std::abort();
    }
    static std::string made;
    made = pattern;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(made, ignored);
    });
    return pattern;
  }();
  return folder;
}

std::string ScratchFile(const char* name, const uint8_t* data, size_t size) {
  const std::string path = ScratchFolder() + "/" + name;
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror("fuzz: open");
    std::abort();
  }
  WriteAll(fd, data, size);
  close(fd);
  return path;
}

}  // namespace fuzz

// Both drivers call this once before the first input. The parsers log and
// write through the host layer as the product does; without a machine of
// their own a long run fills the real user's log folder.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static testsupport::ThrowAwayMachine machine;
  return 0;
}
