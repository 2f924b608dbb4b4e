#include "platform/sealed_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace platform {
namespace {

#ifndef MFD_EXEC
#define MFD_EXEC 0x0010U
#endif

std::optional<SealedFile> Failed(std::string* error, int code) {
  if (error)
    *error = strerror(code);
  return std::nullopt;
}

// The copy must stay executable (a library is mapped from it). Kernels that
// know MFD_EXEC make memory files non-executable unless asked; older ones
// refuse the flag and make them executable anyway.
int NewMemoryFile(const std::string& name) {
  int fd = memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING | MFD_EXEC);
  if (fd < 0 && errno == EINVAL)
    fd = memfd_create(name.c_str(), MFD_CLOEXEC | MFD_ALLOW_SEALING);
  return fd;
}

}  // namespace

std::optional<SealedFile> SealedFile::Copy(const std::string& path, size_t maxBytes,
                                           std::string* error) {
  UniqueFd source(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!source.valid() || fstat(source.get(), &st) != 0)
    return Failed(error, errno);
  if (!S_ISREG(st.st_mode))
    return Failed(error, S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  if (static_cast<uint64_t>(st.st_size) > maxBytes)
    return Failed(error, EFBIG);
  std::string name = std::filesystem::path(path).filename().string();
  UniqueFd copy(NewMemoryFile(name.empty() ? "sealed" : name));
  if (!copy.valid())
    return Failed(error, errno);

  // The bytes are read once; a file that grows meanwhile is cut at the cap.
  size_t size = 0;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(source.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return Failed(error, errno);
    if (n == 0)
      break;
    if (static_cast<size_t>(n) > maxBytes - size)
      return Failed(error, EFBIG);
    for (ssize_t done = 0; done < n;) {
      ssize_t w = write(copy.get(), buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR)
        continue;
      if (w < 0)
        return Failed(error, errno);
      done += w;
    }
    size += static_cast<size_t>(n);
  }
  if (fcntl(copy.get(), F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
    return Failed(error, errno);
  if (lseek(copy.get(), 0, SEEK_SET) != 0)
    return Failed(error, errno);
  return SealedFile(std::move(copy), path, size);
}

std::string SealedFile::Path() const {
  return "/proc/self/fd/" + std::to_string(fd_.get());
}

}  // namespace platform
