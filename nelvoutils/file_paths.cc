/*
 * Cuts and joins path strings by looking for '/' and '.' alone, without touching the disk.
 */
#include "nelvoutils/file_utils.h"

namespace NelvoUtils::FileUtils {

bool RemoveLastPathComponent(std::string& path) {
  if (path.empty())
    return false;
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) {
    path = "/";
    return true;
  }
  size_t slash = path.rfind('/', end);
  if (slash == std::string::npos) {
    path = ".";
    return true;
  }
  // Skips a run of slashes before the last name: "/a/b//" gives end 3, slash 2 and parentEnd 1,
  // leaving "/a". For "/a" only the slash precedes the name, so the parent is "/".
  size_t parentEnd = path.find_last_not_of('/', slash);
  path = parentEnd == std::string::npos ? "/" : path.substr(0, parentEnd + 1);
  return true;
}

bool AppendPathComponent(std::string& base, const std::string& component) {
  if (base.empty() || component.empty())
    return false;
  // Leading slashes are dropped, so "/a" and "//b" join as "/a/b".
  size_t start = component.find_first_not_of('/');
  if (base.back() != '/')
    base += '/';
  if (start != std::string::npos)
    base.append(component, start);
  return true;
}

bool GetLastPathComponent(const std::string& path, std::string& name) {
  size_t slash = path.rfind('/');
  if (slash != std::string::npos)
    name = path.substr(slash + 1);
  return true;
}

std::string ReplaceExtension(const std::string& path, const std::string& extension) {
  size_t dot = path.rfind('.');
  if (dot == std::string::npos)
    return path + extension;
  return path.substr(0, dot) + extension;
}

}  // namespace NelvoUtils::FileUtils
