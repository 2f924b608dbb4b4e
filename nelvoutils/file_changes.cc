/*
 * Makes changes on disk: writes files, creates, renames, copies and deletes files and folders, and
 * attaches or detaches disk images. File writes and folder creation work from an open folder
 * descriptor, while tree copies and removals are handed to FileTree. CreateDirectoryRecursive is
 * the shared base: CreateDirectory forwards to it, and both copy functions use it to make the
 * destination's parent. Results are plain booleans, with the reason at best in the log.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <optional>

#include "nelvoutils/file_tree.h"
#include "nelvoutils/file_utils.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/nelvo_log.h"
#include "platform/disk_images.h"
#include "platform/file_io.h"
#include "platform/safe_path.h"
#include "platform/unique_fd.h"

namespace NelvoUtils {
namespace {

using platform::UniqueFd;

constexpr const char* kGroup = "FileUtils";

// "/a//" becomes "/a", but "/" stays "/", since the last character is never removed.
std::string StripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  return path;
}

}  // namespace

bool CreateFileWithContentAtPath(const std::string& path, const std::string& content,
                                 bool skipLinkCheck, std::optional<std::pair<uid_t, gid_t>> owner) {
  if (path.empty())
    return false;
  // A linked parent refuses the write, whereas a link at the path itself is removed and the write
  // goes on.
  if (!skipLinkCheck) {
    int32_t links = FileUtils::CheckPathForLinks(path, true, false);
    if (links == FileUtils::kParentIsSymbolicLink)
      return false;
    if (links == FileUtils::kPathIsSymbolicLink && unlink(path.c_str()) != 0)
      return false;
  }
  std::string name;
  std::string error;
  UniqueFd dir = FileTree::OpenParent(path, name, error);
  if (!dir.valid())
    return false;
  // Written aside and renamed into place: readers see the old or the new file,
  // and a link at the path is replaced, never written through.
  std::optional<platform::UserAccount> account;
  // Only root can give a file to another user, so for other callers the requested owner is not
  // passed on.
  if (owner && geteuid() == 0)
    account = platform::UserAccount{owner->first, owner->second, "", ""};
  // The mode follows from whether an owner was requested, not from whether it could be applied: a
  // caller without root rights who names one still gets 0600.
  return platform::ReplaceFileAtomically(dir.get(), name, content, owner ? 0600 : 0644,
                                         account ? &*account : nullptr);
}

namespace FileUtils {

bool CreateDirectory(const std::string& path, bool setPermissions, nelvo::Logger* logger) {
  return CreateDirectoryRecursive(path, logger, setPermissions);
}

// Climbs from the target to the nearest item that exists, then makes the missing names below it.
// For "/a/b/c" with only "/a" present, nearest ends as "/a", missing holds "c", "b", and relative
// becomes "b/c". An existing folder counts as success.
bool CreateDirectoryRecursive(const std::string& path, nelvo::Logger* logger, bool setPermissions) {
  auto fail = [&] {
    // Logging may change errno, so it is saved and put back for callers that read it after a
    // false.
    const int reason = errno;
    nelvo::UtilityLog(logger, nelvo::kLogError, kGroup, "Failed to create directory at path ex %s ",
                      path.c_str());
    errno = reason;
    return false;
  };
  const std::string target = StripTrailingSlashes(path);
  if (target.empty()) {
    errno = EINVAL;
    return fail();
  }

  // The nearest item that exists, and the names to make below it.
  std::string nearest = target;
  std::vector<std::string> missing;
  struct stat st {};
  // lstat looks at a link itself, so a dangling link counts as existing and ends the climb; the
  // open below then fails on it.
  while (lstat(nearest.c_str(), &st) != 0) {
    std::string parent = nearest;
    // Without the second test, a path that no longer gets shorter would keep this loop running for
    // ever.
    if (!RemoveLastPathComponent(parent) || parent == nearest)
      return fail();
    size_t slash = nearest.rfind('/');
    missing.push_back(slash == std::string::npos ? nearest : nearest.substr(slash + 1));
    nearest = parent;
  }

  std::optional<std::pair<uid_t, gid_t>> owner;
  if (setPermissions) {
    nelvo::UtilityLog(logger, nelvo::kLogInfo, kGroup,
                      " shouldSetPermission is true, parent folder found  =  %s ", nearest.c_str());
    // For a link, st describes the link and not the folder behind it, so no owner is taken from it
    // and new folders get just the mode.
    if (!S_ISLNK(st.st_mode)) {
      nelvo::UtilityLog(logger, nelvo::kLogInfo, kGroup,
                        "shouldSetPermission is true,owner =%d,group =%d",
                        static_cast<int>(st.st_uid), static_cast<int>(st.st_gid));
      owner = std::make_pair(st.st_uid, st.st_gid);
    }
  }

  // A link to a folder is followed at this one point. O_DIRECTORY makes a plain file in this place
  // fail here.
  UniqueFd dir(open(nearest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid())
    return fail();
  // Made one at a time from the nearest folder's descriptor: a link that
  // appears meanwhile is not followed. With permissions, a new folder's mode is
  // set whatever the umask and (only root can) it gets the nearest folder's owner.
  std::string relative;
  // The names were collected deepest first, so they are joined in reverse.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    relative += (relative.empty() ? "" : "/") + *it;
  std::optional<platform::UserAccount> account;
  if (owner && geteuid() == 0)
    account = platform::UserAccount{owner->first, owner->second, "", ""};
  // The call finishes before the assignment replaces dir, so the nearest folder's descriptor is
  // still held while the new folders are made below it.
  dir = setPermissions ? platform::MakeFolderChainBeneath(dir.get(), relative, 0775,
                                                          account ? &*account : nullptr)
                       : platform::OpenFolderBeneath(dir.get(), relative, true, 0755);
  if (!dir.valid())
    return fail();
  // What was there already must be a folder.
  struct stat made {};
  if (fstat(dir.get(), &made) != 0 || !S_ISDIR(made.st_mode))
    return fail();
  return true;
}

// rename cannot move between file systems, and there is no fallback to copying: such a move
// returns false with the system's reason in the log.
bool RenamePath(const std::string& from, const std::string& to, nelvo::Logger* logger) {
  if (rename(from.c_str(), to.c_str()) == 0)
    return true;
  int error = errno;
  nelvo::UtilityLog(logger, nelvo::kLogError, kGroup,
                    "Failed to rename Error code (%d:%s) the directory from %s to %s.", error,
                    strerror(error), from.c_str(), to.c_str());
  return false;
}

// A path that does not exist counts as deleted. remove also takes an empty folder but fails on one
// with content.
bool DeleteFile(const std::string& path) {
  if (!PathExists(path))
    return true;
  return remove(path.c_str()) == 0;
}

bool DeleteDirectory(const std::string& path, bool recursive, nelvo::Logger* logger,
                     bool logSuccess, bool refuseSpecialPaths) {
  if (path.empty())
    return false;
  // Comes before anything is opened or removed, and applies to both recursive and plain deletes.
  if (refuseSpecialPaths && IsSpecialPath(path, nullptr)) {
    nelvo::UtilityLog(logger, nelvo::kLogWarn, kGroup,
                      "Directory to delete: %s is a special path, skipping.", path.c_str());
    return false;
  }
  if (!recursive) {
    // A path that cannot be listed (a file, say) counts as empty.
    UniqueFd folder(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.valid() &&
        !platform::FolderNames(folder.get()).value_or(std::vector<std::string>{}).empty())
      return false;
  }
  std::string error;
  // The same call serves both kinds of delete, so the emptiness test above is all that keeps a
  // non-recursive one from taking a folder's content.
  if (!FileTree::Remove(path, error)) {
    nelvo::UtilityLog(logger, nelvo::kLogWarn, kGroup, "Failed to remove file. Error: %s",
                      error.c_str());
    return false;
  }
  if (logSuccess) {
    nelvo::UtilityLog(logger, nelvo::kLogInfo, kGroup,
                      "Successfully deleted directory from path: %s. Recursive: %d", path.c_str(),
                      recursive ? 1 : 0);
  }
  return true;
}

bool CopyFile(const std::string& source, const std::string& destination, bool replace,
              nelvo::Logger* logger) {
  bool isFolder = false;
  // The old destination is cleared only for a source that exists and is not a folder, so a missing
  // source does not cost the caller the old file.
  if (replace && PathExistsIsDirectory(source, isFolder) && !isFolder && !DeleteFile(destination)) {
    nelvo::UtilityLog(logger, nelvo::kLogError, kGroup, "Unable to delete destination file '%s'.",
                      destination.c_str());
    return false;
  }
  // Trailing slashes go first, so that the component taken off is the item's own name.
  std::string parent = StripTrailingSlashes(destination);
  // The result is not checked, unlike in CopyDirectoryWithDitto: the copy below alone decides the
  // outcome. Failures here do not go to the caller's logger.
  if (RemoveLastPathComponent(parent))
    CreateDirectoryRecursive(parent, nullptr, false);
  std::string error;
  if (!FileTree::Copy(source, destination, FileTree::CopyMode::kFresh, false, error)) {
    nelvo::UtilityLog(logger, nelvo::kLogError, kGroup,
                      "Error Failed to copy src file '%s' to dst file '%s'.", source.c_str(),
                      destination.c_str());
    return false;
  }
  return true;
}

// Takes only an existing folder as its source, and copies with kMerge where CopyFile uses kFresh.
// The error text is dropped, so callers learn just true or false.
bool CopyDirectoryWithDitto(const std::string& source, const std::string& destination) {
  bool isFolder = false;
  if (!PathExistsIsDirectory(source, isFolder) || !isFolder || destination.empty())
    return false;
  std::string parent = StripTrailingSlashes(destination);
  if (RemoveLastPathComponent(parent) && !CreateDirectoryRecursive(parent, nullptr, false))
    return false;
  std::string error;
  return FileTree::Copy(source, destination, FileTree::CopyMode::kMerge, true, error);
}

// Tries to attach the image and, if that fails, looks for a mount that is already there. Callers
// must go on with mountedPath, since a mount found this way can be somewhere other than
// mountPoint. When both ways fail, mountedPath is empty and newlyMounted keeps its old value.
bool MountDiskImage(const std::string& imagePath, const std::string& mountPoint,
                    std::string& mountedPath, uint8_t& newlyMounted, nelvo::Logger* logger) {
  if (platform::AttachDiskImage(imagePath, mountPoint)) {
    mountedPath = mountPoint;
    newlyMounted = 1;
    return true;
  }
  nelvo::UtilityLog(logger, nelvo::kLogError, kGroup,
                    "NOTE Failed to mount the package dmg. checking if already mounted...");
  mountedPath.clear();
  std::string found;
  if (!platform::FindDiskImageMountPoint(imagePath, found)) {
    nelvo::UtilityLog(logger, nelvo::kLogError, kGroup,
                      "Error Failed to find the already mounted location ....");
    return false;
  }
  // The lookup can succeed and still give no path, which counts as not mounted.
  if (found.empty())
    return false;
  mountedPath = found;
  // Zero tells the caller that the mount was there before this call.
  newlyMounted = 0;
  return true;
}

bool UnmountDiskImage(const std::string& mountPoint, nelvo::Logger* logger) {
  if (platform::DetachDiskImage(mountPoint))
    return true;
  nelvo::UtilityLog(logger, nelvo::kLogError, kGroup, "Error Failed to unmount");
  return false;
}

}  // namespace FileUtils
}  // namespace NelvoUtils
