#include "nelvoutils/file_tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <memory>

#include "platform/file_io.h"
#include "platform/safe_path.h"
#include "platform/unique_fd.h"

namespace NelvoUtils::FileTree {
namespace {

using platform::UniqueFd;

std::string Describe(const std::string& what, const std::string& name, int error) {
  return what + " '" + name + "': " + strerror(error);
}

void Note(std::string& error, const std::string& text) {
  if (error.empty())
    error = text;
}

// The first problem of a removal, with its errno.
struct Failure {
  std::string text;
  int number = 0;
};

void Note(Failure& failure, const std::string& what, const std::string& path, int code) {
  if (!failure.text.empty())
    return;
  failure.text = Describe(what, path, code);
  failure.number = code;
}

bool Names(int dirFd, std::vector<std::string>& names) {
  std::optional<std::vector<std::string>> listed = platform::FolderNames(dirFd);
  if (!listed)
    return false;
  names = std::move(*listed);
  return true;
}

// Splits a path into the folder above and the last name; trailing "/" ignored.
bool Split(const std::string& path, std::string& parent, std::string& name) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos)
    return false;
  size_t slash = path.rfind('/', end);
  name = path.substr(slash == std::string::npos ? 0 : slash + 1,
                     slash == std::string::npos ? end + 1 : end - slash);
  if (slash == std::string::npos)
    parent = ".";
  else if (slash == 0)
    parent = "/";
  else
    parent = path.substr(0, slash);
  return name != "." && name != "..";
}

void EmptyFolder(int dirFd, const std::string& path, Failure& error);

// Opens the entry `name` of `dirFd` for reading: without following a link at it
// (platform/safe_path.h) unless `follow` says the caller examined it through one.
UniqueFd Open(int dirFd, const std::string& name, bool folder, bool follow) {
  if (!follow)
    return folder ? platform::OpenFolderBeneath(dirFd, name, false)
                  : platform::OpenItemBeneath(dirFd, name, false);
  return UniqueFd(openat(dirFd, name.c_str(),
                         O_RDONLY | O_CLOEXEC | (folder ? O_DIRECTORY : O_NONBLOCK | O_NOCTTY)));
}

// Removes the entry `name` of `dirFd`, a folder with its contents.
void RemoveEntry(int dirFd, const std::string& name, const std::string& path, Failure& error) {
  struct stat st {};
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT)
      Note(error, "cannot examine", path, errno);
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    UniqueFd sub = platform::OpenFolderBeneath(dirFd, name, false);
    if (sub.valid()) {
      EmptyFolder(sub.get(), path, error);
      sub.reset();
      if (platform::RemoveBeneath(dirFd, name) || errno == ENOENT)
        return;
      Note(error, "cannot remove", path, errno);
      return;
    }
    // Swapped for something else since it was examined: removed as what it is now.
    if (errno != ELOOP && errno != ENOTDIR) {
      Note(error, "cannot open", path, errno);
      return;
    }
  }
  if (!platform::RemoveBeneath(dirFd, name) && errno != ENOENT)
    Note(error, "cannot remove", path, errno);
}

void EmptyFolder(int dirFd, const std::string& path, Failure& error) {
  std::vector<std::string> names;
  if (!Names(dirFd, names))
    Note(error, "cannot list", path, errno);
  for (const std::string& name : names)
    RemoveEntry(dirFd, name, path + "/" + name, error);
}

// ---- copying ----

struct Copier {
  CopyMode mode = CopyMode::kFresh;
  bool asRoot = geteuid() == 0;
  // Whose the copy becomes (the destination folder's owner: root, or the
  // console user in a home) and whether that is a user, who may keep write
  // for the group.
  uid_t ownerUid = 0;
  gid_t ownerGid = 0;
  bool userOwned = false;
  std::string error;
  // What the copy made (not what it replaced), in order, relative to the destination's folder:
  // a copy that fails takes it away again, last first, so a refused copy leaves nothing of its own.
  std::string topPath, topName;
  std::vector<std::string> made;

  void Made(const std::string& path) { made.push_back(topName + path.substr(topPath.size())); }
  void RemoveMade(int dstDir) {
    for (auto it = made.rbegin(); it != made.rend(); ++it)
      platform::RemoveBeneath(dstDir, *it);
    made.clear();
  }

  // The copy of a disk image's contents runs as root: bits that were inert on
  // a nosuid volume must not come alive, nor may others write what root put
  // there.
  mode_t CopiedMode(mode_t mode) const { return mode & (userOwned ? 0775 : 0755); }

  bool Fail(const std::string& what, const std::string& path, int code) {
    Note(error, Describe(what, path, code));
    return false;
  }

  // A name beside `name` for a new item that then replaces it atomically.
  static std::string TemporaryName(const std::string& name) {
    static std::atomic<unsigned> counter{0};
    std::string base = name.size() > 180 ? std::string() : name;
    return "." + base + ".copy-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
  }

  void CopyXattrs(int from, int to) {
    ssize_t size = flistxattr(from, nullptr, 0);
    if (size <= 0)
      return;
    std::string names(static_cast<size_t>(size), '\0');
    size = flistxattr(from, names.data(), names.size());
    if (size <= 0)
      return;
    names.resize(static_cast<size_t>(size));
    for (size_t at = 0; at < names.size(); at += strlen(names.c_str() + at) + 1) {
      const char* name = names.c_str() + at;
      ssize_t length = fgetxattr(from, name, nullptr, 0);
      if (length < 0)
        continue;
      std::string value(static_cast<size_t>(length), '\0');
      length = fgetxattr(from, name, value.data(), value.size());
      // Attributes the volume or our rights do not allow are left behind.
      if (length >= 0)
        (void)fsetxattr(to, name, value.data(), static_cast<size_t>(length), 0);
    }
  }

  // Owner before mode, times last. The owner is the destination's, never the
  // source's.
  bool ApplyAttributes(int fd, const struct stat& st, const std::string& path) {
    if (asRoot && fchown(fd, ownerUid, ownerGid) != 0)
      return Fail("cannot set the owner of", path, errno);
    if (fchmod(fd, CopiedMode(st.st_mode)) != 0)
      return Fail("cannot set the mode of", path, errno);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (futimens(fd, times) != 0)
      return Fail("cannot set the times of", path, errno);
    return true;
  }

  bool CopyData(int from, int to, const std::string& path) {
    char buffer[1 << 16];
    for (;;) {
      ssize_t got = read(from, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR)
        continue;
      if (got < 0)
        return Fail("cannot read", path, errno);
      if (got == 0)
        return true;
      for (ssize_t done = 0; done < got;) {
        ssize_t put = write(to, buffer + done, static_cast<size_t>(got - done));
        if (put < 0 && errno == EINTR)
          continue;
        if (put < 0)
          return Fail("cannot write", path, errno);
        done += put;
      }
    }
  }

  // The name a new file or link is made under: the final one when nothing may
  // be there, else a temporary one renamed over it afterwards.
  std::string MakeName(int dstDir, const std::string& name, bool& replace) {
    struct stat existing {};
    replace = mode == CopyMode::kMerge &&
              fstatat(dstDir, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    return replace ? TemporaryName(name) : name;
  }

  bool Finish(int dstDir, const std::string& made, const std::string& name, bool replace,
              const std::string& path) {
    if (!replace)
      return true;
    if (renameat(dstDir, made.c_str(), dstDir, name.c_str()) == 0)
      return true;
    int code = errno;
    platform::RemoveBeneath(dstDir, made);
    return Fail("cannot replace", path, code);
  }

  bool CopyFile(int srcFd, const struct stat& st, int dstDir, const std::string& name,
                const std::string& path) {
    bool replace = false;
    std::string made = MakeName(dstDir, name, replace);
    UniqueFd out = platform::CreatePrivateFile(dstDir, made);
    if (!out.valid())
      return Fail("cannot create", path, errno);
    if (!replace)
      Made(path);
    bool ok = CopyData(srcFd, out.get(), path);
    if (ok) {
      CopyXattrs(srcFd, out.get());
      ok = ApplyAttributes(out.get(), st, path);
    }
    out.reset();
    if (!ok) {
      platform::RemoveBeneath(dstDir, made);
      return false;
    }
    return Finish(dstDir, made, name, replace, path);
  }

  bool CopyLink(int srcDir, const std::string& srcName, const struct stat& st, int dstDir,
                const std::string& name, const std::string& path) {
    std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    ssize_t length = readlinkat(srcDir, srcName.c_str(), target.data(), target.size());
    if (length < 0 || static_cast<size_t>(length) >= target.size())
      return Fail("cannot read the link", path, length < 0 ? errno : ENAMETOOLONG);
    target.resize(static_cast<size_t>(length));
    bool replace = false;
    std::string made = MakeName(dstDir, name, replace);
    if (symlinkat(target.c_str(), dstDir, made.c_str()) != 0)
      return Fail("cannot create the link", path, errno);
    if (!replace)
      Made(path);
    if (asRoot)
      (void)fchownat(dstDir, made.c_str(), ownerUid, ownerGid, AT_SYMLINK_NOFOLLOW);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    (void)utimensat(dstDir, made.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return Finish(dstDir, made, name, replace, path);
  }

  bool CopyFolder(int srcFd, const struct stat& st, int dstDir, const std::string& name,
                  const std::string& path) {
    struct stat existing {};
    bool exists = fstatat(dstDir, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && mode == CopyMode::kMerge && S_ISLNK(existing.st_mode)) {
      // A link where a folder goes is replaced, never merged through.
      if (!platform::RemoveBeneath(dstDir, name))
        return Fail("cannot replace", path, errno);
      exists = false;
    }
    if (exists && mode == CopyMode::kFresh)
      return Fail("cannot create", path, EEXIST);
    UniqueFd out = exists ? platform::OpenFolderBeneath(dstDir, name, false)
                          : platform::MakeFolderChainBeneath(dstDir, name, 0700);
    if (!out.valid())
      return Fail(exists ? "cannot open" : "cannot create", path, errno);
    if (!exists)
      Made(path);
    std::vector<std::string> names;
    if (!Names(srcFd, names))
      return Fail("cannot list", path, errno);
    // The first failure ends the copy: what it made goes again anyway.
    for (const std::string& child : names) {
      if (!CopyEntry(srcFd, child, out.get(), child, path + "/" + child))
        return false;
    }
    CopyXattrs(srcFd, out.get());
    return ApplyAttributes(out.get(), st, path);
  }

  bool CopyEntry(int srcDir, const std::string& srcName, int dstDir, const std::string& name,
                 const std::string& path, bool followLink = false) {
    struct stat st {};
    if (fstatat(srcDir, srcName.c_str(), &st, followLink ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
      return Fail("cannot examine", path, errno);
    if (S_ISLNK(st.st_mode))
      return CopyLink(srcDir, srcName, st, dstDir, name, path);
    if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) {
      UniqueFd in = Open(srcDir, srcName, S_ISDIR(st.st_mode), followLink);
      struct stat opened {};
      if (!in.valid())
        return Fail("cannot open", path, errno);
      // What was opened must be what was examined.
      if (fstat(in.get(), &opened) != 0 || opened.st_ino != st.st_ino ||
          opened.st_dev != st.st_dev) {
        return Fail("cannot open", path, ESTALE);
      }
      return S_ISDIR(st.st_mode) ? CopyFolder(in.get(), st, dstDir, name, path)
                                 : CopyFile(in.get(), st, dstDir, name, path);
    }
    // Device nodes, FIFOs and sockets are never made: on the image they were
    // inert (nodev), in the copy a device would open the hardware it names.
    return Fail("refusing to copy the device, pipe or socket", path, EPERM);
  }
};

// Whether `path` (existing) lies in or at the folder `folder`.
bool Within(const std::string& path, const std::string& folder) {
  std::unique_ptr<char, decltype(&free)> inner(realpath(path.c_str(), nullptr), &free);
  std::unique_ptr<char, decltype(&free)> outer(realpath(folder.c_str(), nullptr), &free);
  if (!inner || !outer)
    return false;
  std::string a = inner.get();
  std::string b = outer.get();
  return a == b || (a.compare(0, b.size(), b) == 0 && (b == "/" || a[b.size()] == '/'));
}

void ListInto(int dirFd, const std::string& prefix, bool recursive, std::vector<Entry>& out) {
  std::vector<std::string> names;
  Names(dirFd, names);
  for (const std::string& name : names) {
    struct stat own {};
    if (fstatat(dirFd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0)
      continue;
    struct stat followed {};
    bool folder = S_ISDIR(own.st_mode) ||
                  (S_ISLNK(own.st_mode) && fstatat(dirFd, name.c_str(), &followed, 0) == 0 &&
                   S_ISDIR(followed.st_mode));
    const std::string relative = prefix.empty() ? name : prefix + "/" + name;
    if (!recursive) {
      if (!folder)
        out.push_back({relative, false});
      continue;
    }
    out.push_back({relative, folder});
    if (S_ISDIR(own.st_mode)) {
      UniqueFd sub = platform::OpenFolderBeneath(dirFd, name, false);
      if (sub.valid())
        ListInto(sub.get(), relative, recursive, out);
    }
  }
}

bool SameBytes(int a, int b, off_t size) {
  std::vector<char> left(65536), right(65536);
  for (off_t done = 0; done < size;) {
    const size_t want = static_cast<size_t>(std::min<off_t>(size - done, left.size()));
    ssize_t got = pread(a, left.data(), want, done);
    if (got <= 0 || pread(b, right.data(), static_cast<size_t>(got), done) != got ||
        memcmp(left.data(), right.data(), static_cast<size_t>(got)) != 0) {
      return false;
    }
    done += got;
  }
  return true;
}

// `a` and `b`, already examined as `sa` and `sb`, opened here from their folders
// (or by path when `dirA`/`dirB` is AT_FDCWD, then with `follow`) without
// following a link.
bool EqualEntries(int dirA, const std::string& a, const struct stat& sa, int dirB,
                  const std::string& b, const struct stat& sb, bool follow) {
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino)
    return true;
  if ((sa.st_mode & S_IFMT) != (sb.st_mode & S_IFMT))
    return false;
  if (S_ISLNK(sa.st_mode)) {
    // On the heap: a frame of this walk is taken for every level of the tree.
    std::string left(PATH_MAX, '\0'), right(PATH_MAX, '\0');
    ssize_t l = readlinkat(dirA, a.c_str(), left.data(), left.size());
    ssize_t r = readlinkat(dirB, b.c_str(), right.data(), right.size());
    return l >= 0 && l == r && left.compare(0, l, right, 0, r) == 0;
  }
  if (S_ISREG(sa.st_mode)) {
    if (sa.st_size != sb.st_size)
      return false;
    UniqueFd fa = Open(dirA, a, false, follow);
    UniqueFd fb = Open(dirB, b, false, follow);
    return fa.valid() && fb.valid() && SameBytes(fa.get(), fb.get(), sa.st_size);
  }
  if (!S_ISDIR(sa.st_mode))
    return false;  // devices, pipes and sockets have no contents to compare
  UniqueFd da = Open(dirA, a, true, follow);
  UniqueFd db = Open(dirB, b, true, follow);
  std::vector<std::string> namesA, namesB;
  if (!da.valid() || !db.valid() || !Names(da.get(), namesA) || !Names(db.get(), namesB) ||
      namesA != namesB) {
    return false;
  }
  for (const std::string& name : namesA) {
    struct stat ea {
    }, eb{};
    if (fstatat(da.get(), name.c_str(), &ea, AT_SYMLINK_NOFOLLOW) != 0 ||
        fstatat(db.get(), name.c_str(), &eb, AT_SYMLINK_NOFOLLOW) != 0 ||
        !EqualEntries(da.get(), name, ea, db.get(), name, eb, false)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool ContentsEqual(const std::string& a, const std::string& b) {
  struct stat sa {
  }, sb{};
  if (stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0)
    return false;
  return EqualEntries(AT_FDCWD, a, sa, AT_FDCWD, b, sb, true);
}

UniqueFd OpenParent(const std::string& path, std::string& name, std::string& error) {
  std::string parent;
  if (!Split(path, parent, name)) {
    error = "'" + path + "' names no item";
    errno = EINVAL;
    return UniqueFd();
  }
  UniqueFd dir(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid())
    error = Describe("cannot open", parent, errno);
  return dir;
}

bool Remove(const std::string& path, std::string& error) {
  int number = 0;
  return Remove(path, error, number);
}

bool Remove(const std::string& path, std::string& error, int& errorNumber) {
  error.clear();
  errorNumber = 0;
  std::string name;
  UniqueFd dir = OpenParent(path, name, error);
  if (!dir.valid()) {
    errorNumber = errno;
    return false;
  }
  struct stat st {};
  if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    errorNumber = errno;
    error = Describe("cannot examine", path, errorNumber);
    return false;
  }
  Failure failure;
  RemoveEntry(dir.get(), name, path, failure);
  error = failure.text;
  errorNumber = failure.number;
  return error.empty();
}

bool Copy(const std::string& source, const std::string& destination, CopyMode mode,
          bool followSourceLink, std::string& error) {
  error.clear();
  std::string srcName, dstName;
  UniqueFd srcDir = OpenParent(source, srcName, error);
  if (!srcDir.valid())
    return false;
  UniqueFd dstDir = OpenParent(destination, dstName, error);
  if (!dstDir.valid())
    return false;
  struct stat top {};
  const bool folder =
      (followSourceLink ? stat(source.c_str(), &top) : lstat(source.c_str(), &top)) == 0 &&
      S_ISDIR(top.st_mode);
  std::string dstParent;
  Split(destination, dstParent, dstName);
  if (folder && Within(dstParent, source)) {
    error = "cannot copy '" + source + "' into itself";
    return false;
  }
  Copier copier;
  copier.mode = mode;
  struct stat into {};
  if (fstat(dstDir.get(), &into) != 0) {
    error = Describe("cannot examine", dstParent, errno);
    return false;
  }
  copier.ownerUid = into.st_uid;
  copier.ownerGid = into.st_gid;
  copier.userOwned = into.st_uid != 0;
  copier.topPath = destination;
  copier.topName = dstName;
  bool ok =
      copier.CopyEntry(srcDir.get(), srcName, dstDir.get(), dstName, destination, followSourceLink);
  error = copier.error;
  if (!ok || !error.empty()) {
    copier.RemoveMade(dstDir.get());
    return false;
  }
  return true;
}

std::vector<Entry> List(const std::string& folder, bool recursive) {
  std::vector<Entry> out;
  UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.valid())
    ListInto(dir.get(), "", recursive, out);
  return out;
}

}  // namespace NelvoUtils::FileTree
