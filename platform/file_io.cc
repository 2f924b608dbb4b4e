/*
 * Wraps the POSIX file calls so that callers need not deal with short transfers and interrupted
 * calls themselves. The stream helpers move the descriptor's own position, while the positioned
 * ones take an offset and leave that position alone. Positioned writes and data syncs also report
 * to one process-wide observer, if set; the stream writes do not.
 */
#include "platform/file_io.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "platform/unique_fd.h"

namespace platform {

bool WriteAll(int fd, const void* data, size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = write(fd, next, size);
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    next += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

bool ReadAll(int fd, std::string& out, size_t maxBytes) {
  char buffer[65536];
  size_t total = 0;
  for (;;) {
    ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return false;
    if (got == 0)
      return true;
    total += static_cast<size_t>(got);
    // The limit counts what this call reads, not what `out` held before. It is tested before the
    // append, so on failure `out` keeps the earlier pieces: with a limit of 100000 and full reads,
    // 65536 bytes stay and the second piece is refused.
    if (total > maxBytes) {
      errno = EFBIG;
      return false;
    }
    out.append(buffer, static_cast<size_t>(got));
  }
}

std::optional<std::string> ReadWholeFile(const std::string& path, size_t maxBytes,
                                         std::string* error) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  int code = 0;
  // The checks run on the open descriptor, so they describe the very file that is read, even if
  // the path is renamed meanwhile.
  if (!fd.valid() || fstat(fd.get(), &st) != 0)
    code = errno;
  else if (!S_ISREG(st.st_mode))
    code = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  else if (static_cast<uint64_t>(st.st_size) > maxBytes)
    code = EFBIG;
  std::string bytes;
  // The size check above only refuses early. The limit is passed on because a file can grow after
  // fstat, and /proc files report a size of 0.
  if (code == 0 && !ReadAll(fd.get(), bytes, maxBytes))
    code = errno;
  if (code != 0) {
    if (error)
      *error = strerror(code);
    return std::nullopt;
  }
  return bytes;
}

std::optional<std::vector<std::string>> FolderNames(int dirFd) {
  // The listing reads through its own descriptor, so `dirFd` stays untouched.
  int listFd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listFd < 0)
    return std::nullopt;
  // On success the DIR owns listFd and closedir closes it; only after a failure must it be closed
  // by hand.
  DIR* dir = fdopendir(listFd);
  if (!dir) {
    close(listFd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // cleared before the loop and saved before closedir can change it.
  errno = 0;
  while (dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  }
  const int error = errno;
  closedir(dir);
  if (error != 0)
    return std::nullopt;
  std::sort(names.begin(), names.end());
  return names;
}

namespace {
std::atomic<FileIoObserver*> g_observer{nullptr};
}  // namespace

void SetFileIoObserverForTesting(FileIoObserver* observer) {
  g_observer.store(observer);
}

bool SyncData(int fd) {
  // The observer hears of the start once, before the first attempt, however often the call is
  // retried. After a failure it hears nothing more.
  if (FileIoObserver* observer = g_observer.load())
    observer->syncStarting(fd);
  int result = 0;
  do {
    result = fdatasync(fd);
  } while (result != 0 && errno == EINTR);
  if (result != 0)
    return false;
  if (FileIoObserver* observer = g_observer.load())
    observer->synced(fd);
  return true;
}

bool WriteAllAt(int fd, const void* bytes, size_t length, uint64_t offset) {
  const char* data = static_cast<const char*>(bytes);
  for (size_t done = 0; done < length;) {
    ssize_t put = pwrite(fd, data + done, length - done, static_cast<off_t>(offset + done));
    if (put < 0 && errno == EINTR)
      continue;
    // A write of nothing sets no errno and would repeat forever, so it is turned into an error
    // here.
    if (put <= 0) {
      if (put == 0)
        errno = EIO;
      return false;
    }
    done += static_cast<size_t>(put);
  }
  // One report covers the whole range, even when several pwrite calls were needed; a failure part
  // way reports nothing.
  if (FileIoObserver* observer = g_observer.load())
    observer->wroteAt(fd, offset, bytes, length);
  return true;
}

bool ReadAllAt(int fd, void* buffer, size_t length, uint64_t offset, size_t& got) {
  char* data = static_cast<char*>(buffer);
  got = 0;
  // Asking for 100 bytes at offset 950 of a 1000-byte file gets 50, then 0 at the end: the result
  // is true with `got` at 50. After an error `got` still counts the bytes read before it.
  while (got < length) {
    ssize_t read = pread(fd, data + got, length - got, static_cast<off_t>(offset + got));
    if (read < 0 && errno == EINTR)
      continue;
    if (read < 0)
      return false;
    if (read == 0)
      break;
    got += static_cast<size_t>(read);
  }
  return true;
}

int RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  // Only these two mean that the flag or the call is not supported; any other error, such as
  // EEXIST, is the answer itself.
  if (errno != EINVAL && errno != ENOSYS)
    return errno;
  // link() refuses an existing name, which is the no-replace rule itself.
  if (link(from.c_str(), to.c_str()) != 0)
    return errno;
  // Until this succeeds the file has both names. If the old one cannot be removed, the new one is
  // taken back, and the errno is saved first because the second unlink may overwrite it.
  if (unlink(from.c_str()) != 0) {
    int error = errno;
    unlink(to.c_str());
    return error;
  }
  return 0;
}

}  // namespace platform
