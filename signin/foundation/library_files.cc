/*
 * Opens the library's files for writing through platform::OpenPrivateFile, and reads them by
 * opening the path directly and checking the descriptor before taking any bytes.
 */
#include "signin/foundation/library_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include "platform/console_user.h"
#include "platform/file_io.h"
#include "platform/safe_path.h"

namespace talvo::kvl::internal {
namespace {

// O_NONBLOCK keeps the open from hanging on a FIFO before fstat can refuse it.
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr size_t kMaxReadBytes = 1 << 20;

}  // namespace

platform::UniqueFd OpenLibraryFile(const std::string& path, LibraryFileMode mode) {
  std::optional<platform::UserAccount> user;
  // Only root looks up the console user; without one, OpenPrivateFile gets a null account.
  if (geteuid() == 0)
    user = platform::ConsoleUser();
  const platform::PrivateFileOpen how =
      mode == LibraryFileMode::kAppend     ? platform::PrivateFileOpen::kAppend
      : mode == LibraryFileMode::kTruncate ? platform::PrivateFileOpen::kTruncate
                                           : platform::PrivateFileOpen::kNew;
  return platform::OpenPrivateFile(path, how, user ? &*user : nullptr);
}

bool ReadLibraryFile(const std::string& path, std::string& content) {
  platform::UniqueFd fd(open(path.c_str(), O_RDONLY | kOpenFlags));
  struct stat st {};
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
    return false;
  // Gathered apart so that a failed read leaves content untouched.
  std::string text;
  if (!platform::ReadAll(fd.get(), text, kMaxReadBytes))
    return false;
  content = std::move(text);
  return true;
}

}  // namespace talvo::kvl::internal
