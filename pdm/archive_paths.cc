/*
 * Judges entry names and link targets purely as text, without looking at the disk. Names are cut
 * into components, entry names may contain no "..", and link targets may climb only as far as
 * their own depth allows. CreateLinkBeneath applies these checks before it makes a link.
 */
#include "pdm/archive_paths.h"

#include <cerrno>
#include <vector>

#include "nelvoutils/string_utils.h"
#include "platform/safe_path.h"

namespace talvo {
namespace PackageDownloadManager {
namespace {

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
  // Only "/" separates components here, so `a\..\b` would pass as one; NormalizeEntryName has to
  // run first.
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
  // For `a/b/l` the depth is 2: `../../x` uses it up and passes, and a third ".." finds 0 and
  // fails.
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

bool CreateLinkBeneath(int rootFd, const std::string& relative, const std::string& target) {
  if (!IsSafeLinkTarget(relative, target)) {
    errno = EPERM;
    return false;
  }
  return platform::MakeLinkBeneath(rootFd, relative, target);
}

}  // namespace PackageDownloadManager
}  // namespace talvo
