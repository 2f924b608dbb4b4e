#include "signin/foundation/library_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/console_user.h"
#include "platform/file_io.h"

namespace talvo::kvl::internal {
namespace {

constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr size_t kMaxReadBytes = 1 << 20;

bool PlainFile(int fd) {
  struct stat st {};
  return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1;
}

}  // namespace

platform::UniqueFd OpenLibraryFile(const std::string& path, LibraryFileMode mode) {
  const int access = mode == LibraryFileMode::kAppend ? (O_RDWR | O_APPEND) : O_WRONLY;
  platform::UniqueFd fd(open(path.c_str(), access | O_CREAT | O_EXCL | kOpenFlags, 0600));
  if (fd.valid()) {
    // Mode set on the descriptor, whatever the umask.
    fchmod(fd.get(), 0600);
    std::optional<platform::UserAccount> user = platform::ConsoleUser();
    if (geteuid() == 0 && user && fchown(fd.get(), user->uid, user->gid) != 0)
      return platform::UniqueFd();
    return fd;
  }
  if (errno != EEXIST || mode == LibraryFileMode::kNew)
    return platform::UniqueFd();
  fd.reset(open(path.c_str(), access | kOpenFlags));
  if (!fd.valid() || !PlainFile(fd.get()))
    return platform::UniqueFd();
  if (mode == LibraryFileMode::kTruncate && ftruncate(fd.get(), 0) != 0)
    return platform::UniqueFd();
  return fd;
}

bool ReadLibraryFile(const std::string& path, std::string& content) {
  platform::UniqueFd fd(open(path.c_str(), O_RDONLY | kOpenFlags));
  struct stat st {};
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return false;
  std::string text;
  if (!platform::ReadAll(fd.get(), text, kMaxReadBytes))
    return false;
  content = std::move(text);
  return true;
}

}  // namespace talvo::kvl::internal
