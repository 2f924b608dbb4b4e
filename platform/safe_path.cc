/*
 * Opens, creates, replaces and removes items beneath a folder descriptor without following links
 * on the way. Paths are split by Components and walked by Walk, which opens each folder relative
 * to the one before, so a folder renamed or swapped meanwhile cannot redirect the steps already
 * taken. The item functions first get the parent folder and the last name, then act on that name
 * through the parent's descriptor. Failure is an invalid descriptor or false with the cause in
 * errno, which is why cleanup code saves and restores it.
 */
#include "platform/safe_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

namespace platform {
namespace {

// O_NOFOLLOW guards only the last component of a path, so these flags protect a walk only when
// each openat is given a single name.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The non-empty components other than ".".
std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  size_t start = 0;
  // `start` may equal the size after a trailing slash, which gives one more empty part that is
  // dropped. "a//./b/" yields "a" and "b"; ".." is kept so that callers can refuse it.
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos)
      slash = path.size();
    std::string part = path.substr(start, slash - start);
    if (!part.empty() && part != ".")
      parts.push_back(std::move(part));
    start = slash + 1;
  }
  return parts;
}

// A count of 0 gives an empty path, which Walk takes as the root folder itself; that is how an
// item directly beneath the root finds its parent.
std::string Join(const std::vector<std::string>& parts, size_t count) {
  std::string joined;
  for (size_t i = 0; i < count; ++i)
    joined += (i ? "/" : "") + parts[i];
  return joined;
}

// The walk both folder openers share: `setMode` makes a new folder's mode
// exact (and hands it to `owner`) instead of leaving it to the umask.
UniqueFd Walk(int rootFd, const std::string& relative, bool create, mode_t mode, bool setMode,
              const UserAccount* owner) {
  // Opening "." gives the walk a descriptor of its own, so `rootFd` stays open and remains the
  // caller's.
  UniqueFd dir(openat(rootFd, ".", kFolderFlags));
  for (const std::string& part : Components(relative)) {
    if (!dir.valid())
      return dir;
    if (part == "..") {
      errno = EPERM;
      return UniqueFd();
    }
    UniqueFd next(openat(dir.get(), part.c_str(), kFolderFlags));
    bool made = false;
    if (!next.valid() && errno == ENOENT && create) {
      // EEXIST means someone else made the name since the failed open. It is then opened like any
      // folder, but `made` stays false, so its mode and owner are left alone.
      if (mkdirat(dir.get(), part.c_str(), mode) == 0)
        made = true;
      else if (errno != EEXIST)
        return UniqueFd();
      // Opened with the same flags as before, so a link put at the name in the meantime is refused
      // here too.
      next.reset(openat(dir.get(), part.c_str(), kFolderFlags));
    }
    if (!next.valid())
      return next;
    if (made && setMode && fchmod(next.get(), mode) != 0)
      return UniqueFd();
    if (made && owner && fchown(next.get(), owner->uid, owner->gid) != 0)
      return UniqueFd();
    dir = std::move(next);
  }
  return dir;
}

// Works on the descriptor rather than the name, so the file changed is the one that was opened,
// whatever the name now points to.
bool Handover(int fd, mode_t mode, const UserAccount* owner) {
  return fchmod(fd, mode) == 0 && (!owner || fchown(fd, owner->uid, owner->gid) == 0);
}

// write may take only part of the data: if 4 of 10 bytes went out, the next round sends the other
// 6. A result of 0 counts as failure, since retrying it could loop forever.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t wrote = write(fd, data.data(), data.size());
    if (wrote < 0 && errno == EINTR)
      continue;
    if (wrote <= 0)
      return false;
    data.remove_prefix(static_cast<size_t>(wrote));
  }
  return true;
}

// The folder part of `relative`, opened only when it exists, and the last name.
UniqueFd OpenExistingParent(int rootFd, const std::string& relative, std::string& name) {
  std::vector<std::string> parts = Components(relative);
  if (parts.empty() || parts.back() == "..") {
    errno = parts.empty() ? EINVAL : EPERM;
    return UniqueFd();
  }
  name = parts.back();
  return Walk(rootFd, Join(parts, parts.size() - 1), false, 0, false, nullptr);
}

}  // namespace

UniqueFd OpenFolderBeneath(int rootFd, const std::string& relative, bool create, mode_t mode) {
  return Walk(rootFd, relative, create, mode, false, nullptr);
}

UniqueFd MakeFolderChainBeneath(int rootFd, const std::string& relative, mode_t mode,
                                const UserAccount* owner) {
  return Walk(rootFd, relative, true, mode, true, owner);
}

UniqueFd OpenParentBeneath(int rootFd, const std::string& relative, std::string& name) {
  std::vector<std::string> parts = Components(relative);
  if (parts.empty()) {
    errno = EINVAL;
    return UniqueFd();
  }
  name = parts.back();
  // Checked before the walk, so that a path refused for its last name leaves no new folders
  // behind.
  if (name == "..") {
    errno = EPERM;
    return UniqueFd();
  }
  return OpenFolderBeneath(rootFd, Join(parts, parts.size() - 1), true);
}

UniqueFd OpenItemBeneath(int rootFd, const std::string& relative, bool createFile) {
  std::string name;
  UniqueFd parent = createFile ? OpenParentBeneath(rootFd, relative, name)
                               : OpenExistingParent(rootFd, relative, name);
  if (!parent.valid())
    return parent;
  UniqueFd item(openat(parent.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  // The file is made only after the plain open found nothing, and O_EXCL makes this fail if an
  // item has appeared at the name since.
  if (!item.valid() && errno == ENOENT && createFile) {
    item.reset(openat(parent.get(), name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  }
  return item;
}

UniqueFd OpenFileForWritingBeneath(int rootFd, const std::string& relative, mode_t mode) {
  std::string name;
  UniqueFd parent = OpenParentBeneath(rootFd, relative, name);
  if (!parent.valid())
    return parent;
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd file(openat(parent.get(), name.c_str(), kFlags, mode));
  if (!file.valid() && errno == ELOOP) {
    // A link stands there: replace the link itself, never write through it.
    if (unlinkat(parent.get(), name.c_str(), 0) != 0)
      return UniqueFd();
    // O_EXCL insists that the name is still free after the unlink, so a link put back in between
    // fails the call.
    file.reset(openat(parent.get(), name.c_str(), kFlags | O_EXCL, mode));
  }
  return file;
}

UniqueFd CreateNewFile(int folderFd, const std::string& name, mode_t mode) {
  // The name must be a single component: with a slash in it, openat would follow links in the
  // folders before the last name.
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    errno = EINVAL;
    return UniqueFd();
  }
  return UniqueFd(
      openat(folderFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
}

UniqueFd CreatePrivateFile(int folderFd, const std::string& name, const UserAccount* owner) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    errno = EINVAL;
    return UniqueFd();
  }
  UniqueFd file(
      openat(folderFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.valid() && !Handover(file.get(), 0600, owner)) {
    // unlinkat may overwrite errno, and the caller should learn why the handover failed.
    const int error = errno;
    unlinkat(folderFd, name.c_str(), 0);
    errno = error;
    return UniqueFd();
  }
  return file;
}

UniqueFd OpenPrivateFile(int folderFd, const std::string& name, PrivateFileOpen how,
                         const UserAccount* owner, bool* created) {
  if (created)
    *created = false;
  const int access = how == PrivateFileOpen::kAppend ? (O_RDWR | O_APPEND) : O_WRONLY;
  // Creating comes first and EEXIST leads to the existing file, so there is no gap between looking
  // for the file and making it.
  UniqueFd file = CreatePrivateFile(folderFd, name, owner);
  if (file.valid()) {
    if (created)
      *created = true;
    // CreatePrivateFile opens without O_APPEND, so it is switched on afterwards; F_SETFL leaves
    // the read and write access as it was.
    if (how == PrivateFileOpen::kAppend && fcntl(file.get(), F_SETFL, O_APPEND) != 0)
      return UniqueFd();
    return file;
  }
  if (errno != EEXIST || how == PrivateFileOpen::kNew)
    return file;
  file.reset(openat(folderFd, name.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat facts {};
  // Judged on the open descriptor, so the file checked is the file used. A link count other than 1
  // means the same file may have another name elsewhere, whose contents would be changed through
  // this one.
  if (!file.valid() || fstat(file.get(), &facts) != 0 || !S_ISREG(facts.st_mode) ||
      facts.st_nlink != 1) {
    if (file.valid())
      errno = EPERM;
    return UniqueFd();
  }
  // Emptied only after the checks; O_TRUNC in the open would have wiped a file that is then
  // refused.
  if (how == PrivateFileOpen::kTruncate && ftruncate(file.get(), 0) != 0)
    return UniqueFd();
  // Blocking again: only the open had to be kept from waiting.
  if (fcntl(file.get(), F_SETFL, how == PrivateFileOpen::kAppend ? O_APPEND : 0) != 0)
    return UniqueFd();
  return file;
}

UniqueFd OpenPrivateFile(const std::string& path, PrivateFileOpen how, const UserAccount* owner,
                         bool* created) {
  // "a.log" splits into "." and "a.log", "/a.log" into "/" and "a.log", and "/tmp/x/a.log" into
  // "/tmp/x" and "a.log".
  const size_t slash = path.rfind('/');
  const std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  UniqueFd dir(open(folder.c_str(), kFolderFlags));
  if (!dir.valid())
    return dir;
  return OpenPrivateFile(dir.get(), path.substr(slash == std::string::npos ? 0 : slash + 1), how,
                         owner, created);
}

bool ReplaceFileAtomically(int folderFd, const std::string& name, std::string_view contents,
                           mode_t mode, const UserAccount* owner) {
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    errno = EINVAL;
    return false;
  }
  // A name beside the file of this writer alone (two writers of one file
  // must not share one), short enough for any name it is given.
  static std::atomic<unsigned> counter{0};
  // "config" becomes something like ".config.new-1234-0". The process id separates processes and
  // the counter separates calls within one. With a name of 180 bytes the result stays near 200,
  // below the usual limit of 255.
  const std::string temporary = "." + (name.size() > 180 ? std::string() : name) + ".new-" +
                                std::to_string(getpid()) + "-" + std::to_string(counter++);
  UniqueFd file = CreatePrivateFile(folderFd, temporary, nullptr);
  if (!file.valid())
    return false;
  // The order matters: contents reach the disk before the rename, so a crash cannot leave the name
  // on a half-written file, and mode and owner are set before readers can open it under that name.
  const bool written = WriteAll(file.get(), contents) && fsync(file.get()) == 0 &&
                       Handover(file.get(), mode, owner) &&
                       renameat(folderFd, temporary.c_str(), folderFd, name.c_str()) == 0;
  if (!written) {
    const int error = errno;
    unlinkat(folderFd, temporary.c_str(), 0);
    errno = error;
    return false;
  }
  // Makes the rename itself last through a crash. The result is not checked, because the new file
  // is already in place.
  fsync(folderFd);
  return true;
}

bool RemoveBeneath(int rootFd, const std::string& relative) {
  std::string name;
  UniqueFd parent = OpenExistingParent(rootFd, relative, name);
  if (!parent.valid())
    return false;
  if (unlinkat(parent.get(), name.c_str(), 0) == 0)
    return true;
  // Unlinking a folder gives EISDIR on Linux and EPERM under POSIX, so either one leads to a
  // second try as a folder. That try fails on a folder with anything in it.
  if (errno != EISDIR && errno != EPERM)
    return false;
  return unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) == 0;
}

bool MakeLinkBeneath(int rootFd, const std::string& relative, const std::string& target) {
  std::string name;
  UniqueFd parent = OpenParentBeneath(rootFd, relative, name);
  if (!parent.valid())
    return false;
  if (symlinkat(target.c_str(), parent.get(), name.c_str()) == 0)
    return true;
  if (errno != EEXIST)
    return false;
  struct stat facts {};
  // symlinkat never overwrites, so the old item has to go first. It is looked at without following
  // it, so a link to a folder counts as a link and is replaced, while a real folder ends the call.
  if (fstatat(parent.get(), name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0 ||
      S_ISDIR(facts.st_mode) || unlinkat(parent.get(), name.c_str(), 0) != 0)
    return false;
  return symlinkat(target.c_str(), parent.get(), name.c_str()) == 0;
}

}  // namespace platform
