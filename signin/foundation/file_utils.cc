/*
 * Edits paths as plain text and wraps small POSIX file operations. Most path helpers first bring
 * the path into a standard form, with single slashes and none at the end, and then change it in
 * place without looking at the disk. The file operations report failure through their return value
 * and hand results back through reference parameters.
 */
#include "signin/foundation/file_utils.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "platform/machine_names.h"
#include "platform/unique_fd.h"

namespace talvo::kvl::internal {
namespace {

constexpr size_t kChunk = 4096;

// The path without trailing "/" (the root stays "/").
std::string WithoutTrailingSlashes(const std::string& path) {
  // Stopping at 1 keeps "/" from becoming empty; an empty path stays empty.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/')
    --end;
  return path.substr(0, end);
}

// Runs of "/" become one.
std::string CollapseSlashes(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '/' && !out.empty() && out.back() == '/')
      continue;
    out.push_back(c);
  }
  return out;
}

std::string Standardized(const std::string& path) {
  return WithoutTrailingSlashes(CollapseSlashes(path));
}

// Where the last component of a standardized path starts.
size_t LastComponentStart(const std::string& path) {
  // For "/a/b" this is 3; without a slash the whole path is the component. For "/" it equals the
  // length, so the component is empty.
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? 0 : slash + 1;
}

// Where the extension's "." of a standardized path stands, or npos.
size_t ExtensionDot(const std::string& path) {
  const size_t start = LastComponentStart(path);
  const size_t dot = path.rfind('.');
  // A dot in a parent folder ("/a.b/c") does not count, nor does one that starts the name, so
  // "/a/.profile" has no extension.
  if (dot == std::string::npos || dot < start || dot == start)
    return std::string::npos;
  return dot;
}

bool WriteAll(int fd, const char* data, size_t size) {
  // write may take fewer bytes than offered, so the loop goes on from where it stopped. An
  // interruption by a signal is retried.
  while (size > 0) {
    const ssize_t written = write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR)
        continue;
      return false;
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
  return true;
}

}  // namespace

bool ChangePathExtension(std::string& path, const std::string& extension) {
  // Works on a copy so that a refused extension leaves `path` as it was. Only the last extension
  // is replaced: "a.tar.gz" with "zip" becomes "a.tar.zip".
  std::string changed = path;
  StripPathExtension(changed);
  if (!AppendPathExtension(changed, extension))
    return false;
  path = std::move(changed);
  return true;
}

bool AppendPathExtension(std::string& path, const std::string& extension) {
  const std::string base = Standardized(path);
  // An empty path and the root have no name to extend, and a slash in the extension would start a
  // new component.
  if (base.empty() || base == "/" || extension.find('/') != std::string::npos)
    return false;
  path = base + "." + extension;
  return true;
}

// The path is rewritten in standard form even when there is no extension to remove: "/a//b/"
// becomes "/a/b".
bool StripPathExtension(std::string& path) {
  std::string base = Standardized(path);
  const size_t dot = ExtensionDot(base);
  if (dot != std::string::npos)
    base.resize(dot);
  path = std::move(base);
  return true;
}

bool GetPathExtension(const std::string& path, std::string& extension) {
  const size_t dot = path.rfind('.');
  if (path.empty() || dot == std::string::npos)
    return false;
  extension = path.substr(dot + 1);
  return true;
}

// A leading slash in `component` does not make the result absolute: "a" and "/x" give "a/x". Only
// an empty `path` takes the component over as it stands.
bool AppendPathComponent(std::string& path, const std::string& component) {
  if (path.empty())
    path = Standardized(component);
  else
    path = Standardized(path + "/" + component);
  return true;
}

// "/a/b/" becomes "/a", "/a" becomes "/", "a" becomes empty, and the root stays the root.
bool StripLastPathComponent(std::string& path) {
  const std::string base = Standardized(path);
  const size_t slash = base.rfind('/');
  if (slash == std::string::npos)
    path.clear();
  else if (slash == 0)
    path = "/";
  else
    path = base.substr(0, slash);
  return true;
}

// An empty path gives "." and a path of slashes alone gives "/". Trailing slashes are skipped
// without altering the path, so "/a/b//" gives "b".
bool GetBaseName(const std::string& path, std::string& name) {
  name.clear();
  if (path.empty()) {
    name = ".";
    return true;
  }
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/')
    --end;
  if (end == 0) {
    name = "/";
    return true;
  }
  const size_t slash = path.rfind('/', end - 1);
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  name = path.substr(start, end - start);
  return !name.empty();
}

bool IsBareFileName(const std::string& path) {
  const std::string base = Standardized(path);
  // A path passes only if it equals its own last component: "a" does, "a/" and "x/a" do not. The
  // root is compared whole, as its last component would be empty.
  return path == base.substr(base == "/" ? 0 : LastComponentStart(base));
}

bool IsFile(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a file counts as a file and a dangling link does
  // not. Whatever is not a directory passes, devices and pipes included.
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateFolder(const std::string& path) {
  const std::string target = Standardized(path);
  if (target.empty())
    return false;
  // Creates the folders from the top down, since mkdir needs an existing parent. Starting at 1
  // skips the leading slash: "/a/b" makes "/a" and then "/a/b". When no slash is left, substr
  // takes the whole path, so the last folder is made before the loop ends.
  for (size_t slash = target.find('/', 1);; slash = target.find('/', slash + 1)) {
    const std::string step = target.substr(0, slash);
    if (mkdir(step.c_str(), 0755) != 0 && errno != EEXIST)
      return false;
    if (slash == std::string::npos)
      break;
  }
  // EEXIST is also reported when a plain file has the name, so the result is checked once more.
  return IsFolder(target);
}

bool GetFileSize(const std::string& path, int64_t& size) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link reports its own size and not that of its
  // target.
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

bool ReadFileToString(const std::string& path, std::string& content) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open())
    return false;
  char buffer[kChunk];
  for (;;) {
    in.read(buffer, sizeof buffer);
    const std::streamsize got = in.gcount();
    // Appends to `content`, so a caller who wants only the file's bytes must pass an empty string.
    content.append(buffer, static_cast<size_t>(got));
    if (got < static_cast<std::streamsize>(sizeof buffer))
      break;
  }
  return true;
}

bool WriteTextFile(const std::string& path, const std::string& content) {
  // O_TRUNC discards the old content at once, before anything new is written. The mode applies
  // only when the file is created.
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0)
    return false;
  const bool written = WriteAll(fd, content.data(), content.size());
  // The file is closed even after a failed write. The result of close counts because some file
  // systems report write errors only then.
  const bool closed = close(fd) == 0;
  return written && closed;
}

bool CopyFileContents(const std::string& source, const std::string& destination) {
  platform::UniqueFd in(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid())
    return false;
  struct stat st {};
  // Keeps the read and write bits of the source but drops execute and write for others: 0777
  // becomes 0664. If the source cannot be queried, only the owner gets access. An existing
  // destination keeps its mode.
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
    if (!WriteAll(out, buffer, static_cast<size_t>(got))) {
      ok = false;
      break;
    }
  }
  // `out` is closed by hand, unlike `in`, because its result decides success. After a failure a
  // partly written destination stays behind.
  const bool closed = close(out) == 0;
  return ok && closed;
}

bool RemoveFile(const std::string& path) {
  // std::remove also deletes an empty directory.
  return std::remove(path.c_str()) == 0;
}

bool ListFilesInFolder(const std::string& folder, std::vector<std::string>& names) {
  DIR* dir = opendir(folder.c_str());
  // A folder that cannot be opened counts as one without files: the result is true and `names` is
  // unchanged.
  if (dir == nullptr)
    return true;
  while (const dirent* entry = readdir(dir)) {
    bool regular = entry->d_type == DT_REG;
    // Some file systems do not fill in d_type, so the entry is queried directly. Links are not
    // followed, which matches the DT_REG test: a link to a file is not listed in either case.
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

bool ReadTempFileLine(const std::string& name, std::string& line) {
  std::ifstream in("/tmp/" + platform::MachineWideName(name), std::ios::binary);
  if (!in.is_open())
    return false;
  std::string first;
  // An empty file yields an empty line and still true; only a file that cannot be opened gives
  // false and leaves `line` alone.
  std::getline(in, first);
  line = std::move(first);
  return true;
}

}  // namespace talvo::kvl::internal
