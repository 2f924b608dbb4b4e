/*
 * Measures, reads and removes log files through POSIX descriptors. Sizing and reading share one
 * helper that opens the path and checks the kind of file on the open descriptor, so the check and
 * the later read concern the same file even if the path is replaced in between. Removal does not
 * open the file, only the folder that holds it.
 */
#include "signin/foundation/log_upload_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace talvo::kvl::internal {
namespace {

// A read-only descriptor of the regular file at `path`, or -1.
int OpenRegular(const std::string& path, struct stat& st) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return -1;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

bool GetLogFileSize(const std::string& path, int64_t& size) {
  struct stat st {};
  const int fd = OpenRegular(path, st);
  if (fd < 0)
    return false;
  close(fd);
  size = static_cast<int64_t>(st.st_size);
  return true;
}

bool ReadLogFile(const std::string& path, int64_t limit, std::string& content) {
  struct stat st {};
  const int fd = OpenRegular(path, st);
  if (fd < 0)
    return false;
  std::string text;
  bool ok = st.st_size <= limit;
  // The file may grow meanwhile: read at most one byte past the limit.
  char buffer[65536];
  while (ok) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0) {
      ok = false;
      break;
    }
    if (got == 0)
      break;
    text.append(buffer, static_cast<size_t>(got));
    if (static_cast<int64_t>(text.size()) > limit)
      ok = false;
  }
  close(fd);
  if (ok)
    content = std::move(text);
  return ok;
}

bool RemoveLogFile(const std::string& path) {
  const size_t slash = path.rfind('/');
  // The slash stays with the folder, so "/a.log" splits into "/" and "a.log" rather than leaving
  // an empty folder name.
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..")
    return false;
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0)
    return false;
  // errno counts only when unlinkat fails, and it is read before close, which could overwrite it.
  const bool removed = unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT;
  close(dir);
  return removed;
}

}  // namespace talvo::kvl::internal
