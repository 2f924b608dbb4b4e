/*
 * Wraps the POSIX file calls in functions that report failure as false. Queries and whole-file
 * reads fill an output argument, and writes report success only when the close succeeded too.
 * Whether a link is followed differs from function to function, so check that before swapping one
 * for another. The line readers at the end add checks on the owner and the mode before they accept
 * any content.
 */
#include "signin/foundation/signin_file_utils.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "platform/file_io.h"
#include "platform/machine_names.h"
#include "platform/path_text.h"
#include "platform/unique_fd.h"

namespace talvo::kvl::internal {
namespace {

constexpr size_t kChunk = 4096;
constexpr size_t kMaxTrustedLine = 4096;

}  // namespace

// Follows links and accepts whatever is not a folder, devices and pipes included. A link to a
// folder is therefore not a file, and a dangling link is neither file nor folder.
bool IsFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateFolder(const std::string& path) {
  const std::string target = platform::StandardizedPath(path);
  if (target.empty())
    return false;
  // Makes one level per round: "/a/b" gives "/a" and then "/a/b". The search starts at 1 to skip
  // the root's slash, and on the last round npos makes substr take the whole path.
  for (size_t slash = target.find('/', 1);; slash = target.find('/', slash + 1)) {
    const std::string step = target.substr(0, slash);
    if (mkdir(step.c_str(), 0755) != 0 && errno != EEXIST)
      return false;
    if (slash == std::string::npos)
      break;
  }
  // EEXIST is also what mkdir reports for a plain file of that name, so the outcome is decided
  // here.
  return IsFolder(target);
}

bool GetFileSize(const std::string& path, int64_t& size) {
  struct stat st {};
  // Does not follow links: for a link this is the size of the link itself, whereas the
  // modification times below are those of its target.
  if (lstat(path.c_str(), &st) != 0)
    return false;
  size = st.st_size;
  return true;
}

bool GetFileModificationTime(const std::string& path, int64_t& seconds) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0)
    return false;
  seconds = st.st_mtime;
  return true;
}

bool GetFileModificationTimeNs(const std::string& path, int64_t& nanoseconds) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0)
    return false;
  nanoseconds = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

bool ReadFileToString(const std::string& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open())
    return false;
  char buffer[kChunk];
  for (;;) {
    in.read(buffer, sizeof buffer);
    const std::streamsize got = in.gcount();
    content.append(buffer, static_cast<size_t>(got));
    // A short read marks the end. A file of exactly 4096 bytes fills the first round and ends on a
    // second one that gets 0.
    if (got < static_cast<std::streamsize>(sizeof buffer))
      break;
  }
  return true;
}

bool ReadFileWithModificationTimeNs(const std::string& path, std::string& content,
                                    int64_t& nanoseconds) {
  platform::UniqueFd in(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid())
    return false;
  struct stat st {};
  if (fstat(in.get(), &st) != 0)
    return false;
  // Collected apart from `content`, so that a read that fails halfway leaves both outputs
  // untouched.
  std::string text;
  char buffer[kChunk];
  for (;;) {
    const ssize_t got = read(in.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    if (got == 0)
      break;
    text.append(buffer, static_cast<size_t>(got));
  }
  content.append(text);
  nanoseconds = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

bool WriteTextFile(const std::string& path, const std::string& content) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return false;
  const bool written = platform::WriteAll(fd, content.data(), content.size());
  // Closed in a statement of its own, because `written && close(fd) == 0` would leave the
  // descriptor open after a failed write.
  const bool closed = close(fd) == 0;
  return written && closed;
}

bool CopyFileContents(const std::string& source, const std::string& destination) {
  platform::UniqueFd in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid())
    return false;
  struct stat st {};
  // Keeps the read and write bits except writing by others: 0755 becomes 0644 and 0666 becomes
  // 0664, before the umask. When the source's mode cannot be read, the copy is for its owner
  // alone.
  const mode_t mode = fstat(in.get(), &st) == 0 ? (st.st_mode & 0666 & ~0002) : 0600;
  const int out = open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (out < 0)
    return false;
  bool ok = true;
  char buffer[kChunk];
  for (;;) {
    const ssize_t got = read(in.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR)
        continue;
      ok = false;
      break;
    }
    if (got == 0)
      break;
    // A failure leaves the part copied so far in the destination; removing it is up to the caller.
    if (!platform::WriteAll(out, buffer, static_cast<size_t>(got))) {
      ok = false;
      break;
    }
  }
  const bool closed = close(out) == 0;
  return ok && closed;
}

bool RemoveFile(const std::string& path) {
  // std::remove deletes an empty folder as well.
  return std::remove(path.c_str()) == 0;
}

bool ListFilesInFolder(const std::string& folder, std::vector<std::string>& names) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr)
    return true;
  while (const dirent* entry = readdir(dir)) {
    bool regular = entry->d_type == DT_REG;
    // Some file systems do not report entry types, so the entry is looked up instead. Links are
    // not followed there, which matches DT_REG leaving them out.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      regular =
          fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
    }
    if (regular)
      names.emplace_back(entry->d_name);
  }
  closedir(dir);
  return true;
}

// O_NONBLOCK matters for a named pipe: opening one to read would otherwise wait for a writer
// before the type could be checked.
bool ReadTrustedFileLine(const std::string& path, std::string& line) {
  // Folders like /tmp are everybody's: a file there counts only when nobody
  // but root or this user could have put it there or changed it.
  platform::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // The checks are made on the open descriptor, not on the path, so the file examined is the same
  // one that is read below.
  struct stat st {};
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & S_IWOTH) != 0)
    return false;
  std::string content;
  if (!platform::ReadAll(fd.get(), content, kMaxTrustedLine))
    return false;
  // Without a line feed, find gives npos and the whole content is the line. An empty file thus
  // succeeds with an empty line.
  line = content.substr(0, content.find('\n'));
  return true;
}

bool ReadTempFileLine(const std::string& name, std::string& line) {
  return ReadTrustedFileLine(platform::MachineWideName("/tmp/" + name), line);
}

}  // namespace talvo::kvl::internal
