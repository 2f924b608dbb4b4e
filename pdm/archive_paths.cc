#include "pdm/archive_paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "nelvoutils/string_utils.h"

namespace talvo {
namespace PackageDownloadManager {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The non-empty components other than ".".
std::vector<std::string> Components(const std::string& path) {
  std::vector<std::string> parts;
  StringUtils::Split(parts, path, "/");
  std::vector<std::string> kept;
  for (std::string& part : parts) {
    if (!part.empty() && part != ".")
      kept.push_back(std::move(part));
  }
  return kept;
}

}  // namespace

std::string NormalizeEntryName(const std::string& name) {
  std::string normalized = name;
  for (char& c : normalized) {
    if (c == '\\')
      c = '/';
  }
  return normalized;
}

bool IsSafeEntryName(const std::string& name) {
  if (name.empty() || name[0] == '/' || name.find('\0') != std::string::npos)
    return false;
  for (const std::string& part : Components(name)) {
    if (part == "..")
      return false;
  }
  return true;
}

bool IsSafeLinkTarget(const std::string& linkPath, const std::string& target) {
  if (!IsSafeEntryName(linkPath) || target.empty() || target[0] == '/' ||
      target.find('\0') != std::string::npos)
    return false;
  std::vector<std::string> linkParts = Components(linkPath);
  if (linkParts.empty())
    return false;
  size_t depth = linkParts.size() - 1;  // folders above the link inside the destination
  bool descending = false;
  for (const std::string& part : Components(target)) {
    if (part == "..") {
      if (descending || depth == 0)
        return false;
      --depth;
    } else {
      descending = true;
    }
  }
  return true;
}

platform::UniqueFd OpenFolderBeneath(int rootFd, const std::string& relative, bool create,
                                     mode_t mode) {
  platform::UniqueFd dir(openat(rootFd, ".", kFolderFlags));
  for (const std::string& part : Components(relative)) {
    if (!dir.valid())
      break;
    if (part == "..") {
      errno = EPERM;
      return platform::UniqueFd();
    }
    platform::UniqueFd next(openat(dir.get(), part.c_str(), kFolderFlags));
    if (!next.valid() && errno == ENOENT && create) {
      if (mkdirat(dir.get(), part.c_str(), mode) != 0 && errno != EEXIST)
        return platform::UniqueFd();
      next.reset(openat(dir.get(), part.c_str(), kFolderFlags));
    }
    dir = std::move(next);
  }
  return dir;
}

platform::UniqueFd OpenParentBeneath(int rootFd, const std::string& relative, std::string& name) {
  std::vector<std::string> parts = Components(relative);
  if (parts.empty()) {
    errno = EINVAL;
    return platform::UniqueFd();
  }
  name = parts.back();
  parts.pop_back();
  if (name == "..") {
    errno = EPERM;
    return platform::UniqueFd();
  }
  return OpenFolderBeneath(rootFd, StringUtils::Join(parts, "/"), true);
}

platform::UniqueFd OpenFileForWritingBeneath(int rootFd, const std::string& relative, mode_t mode) {
  std::string name;
  platform::UniqueFd parent = OpenParentBeneath(rootFd, relative, name);
  if (!parent.valid())
    return parent;
  constexpr int kFlags = O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  platform::UniqueFd file(openat(parent.get(), name.c_str(), kFlags, mode));
  if (!file.valid() && errno == ELOOP) {
    // A link stands there: replace the link itself, never write through it.
    if (unlinkat(parent.get(), name.c_str(), 0) != 0)
      return platform::UniqueFd();
    file.reset(openat(parent.get(), name.c_str(), kFlags | O_EXCL, mode));
  }
  return file;
}

platform::UniqueFd OpenItemBeneath(int rootFd, const std::string& relative, bool createFile) {
  std::string name;
  platform::UniqueFd parent = OpenParentBeneath(rootFd, relative, name);
  if (!parent.valid())
    return parent;
  platform::UniqueFd item(openat(parent.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!item.valid() && errno == ENOENT && createFile) {
    item.reset(openat(parent.get(), name.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  }
  return item;
}

bool CreateLinkBeneath(int rootFd, const std::string& relative, const std::string& target) {
  if (!IsSafeLinkTarget(relative, target)) {
    errno = EPERM;
    return false;
  }
  std::string name;
  platform::UniqueFd parent = OpenParentBeneath(rootFd, relative, name);
  if (!parent.valid())
    return false;
  if (symlinkat(target.c_str(), parent.get(), name.c_str()) == 0)
    return true;
  if (errno != EEXIST)
    return false;
  struct stat facts {};
  if (fstatat(parent.get(), name.c_str(), &facts, AT_SYMLINK_NOFOLLOW) != 0 ||
      S_ISDIR(facts.st_mode) || unlinkat(parent.get(), name.c_str(), 0) != 0)
    return false;
  return symlinkat(target.c_str(), parent.get(), name.c_str()) == 0;
}

}  // namespace PackageDownloadManager
}  // namespace talvo
