/*
 * Edits path strings purely as text, without looking at the file system. The editing functions
 * first bring the path into one standard form, with single slashes and none at the end, and the
 * helpers that find the last component or its extension rely on that form. GetPathExtension and
 * GetBaseName work on the raw text instead.
 */
#include "platform/path_text.h"

namespace platform {
namespace {

// The path without trailing "/" (the root stays "/").
std::string WithoutTrailingSlashes(const std::string& path) {
  size_t end = path.size();
  // Stopping at length 1 keeps "/" from becoming empty.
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

// Where the last component of a standardized path starts.
size_t LastComponentStart(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? 0 : slash + 1;
}

// Where the extension's "." of a standardized path stands, or npos.
size_t ExtensionDot(const std::string& path) {
  const size_t start = LastComponentStart(path);
  const size_t dot = path.rfind('.');
  // In "a.d/b" the last dot is at 1, before the component's start at 4, and in ".profile" it is
  // the start itself; neither marks an extension.
  if (dot == std::string::npos || dot < start || dot == start)
    return std::string::npos;
  return dot;
}

}  // namespace

std::string StandardizedPath(const std::string& path) {
  return WithoutTrailingSlashes(CollapseSlashes(path));
}

bool ChangePathExtension(std::string& path, const std::string& extension) {
  // Works on a copy because the strip takes effect before the append can fail; "a/b.txt" with "md"
  // goes through "a/b" to "a/b.md".
  std::string changed = path;
  StripPathExtension(changed);
  if (!AppendPathExtension(changed, extension))
    return false;
  path = std::move(changed);
  return true;
}

bool AppendPathExtension(std::string& path, const std::string& extension) {
  const std::string base = StandardizedPath(path);
  if (base.empty() || base == "/" || extension.find('/') != std::string::npos)
    return false;
  path = base + "." + extension;
  return true;
}

bool StripPathExtension(std::string& path) {
  std::string base = StandardizedPath(path);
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

bool AppendPathComponent(std::string& path, const std::string& component) {
  // Joining to an empty path with "/" would make a relative component absolute.
  if (path.empty())
    path = StandardizedPath(component);
  else
    path = StandardizedPath(path + "/" + component);
  return true;
}

bool StripLastPathComponent(std::string& path) {
  const std::string base = StandardizedPath(path);
  const size_t slash = base.rfind('/');
  // The slash of "/usr" is the root itself and has to stay.
  if (slash == std::string::npos)
    path.clear();
  else if (slash == 0)
    path = "/";
  else
    path = base.substr(0, slash);
  return true;
}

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
  // Searching from end - 1 passes over trailing slashes: "/usr/lib/" has end 8 and slash 4, which
  // gives "lib".
  const size_t slash = path.rfind('/', end - 1);
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  name = path.substr(start, end - start);
  return !name.empty();
}

bool IsBareFileName(const std::string& path) {
  const std::string base = StandardizedPath(path);
  // "a/" standardizes to "a" and so fails, while "/" is compared whole and passes.
  return path == base.substr(base == "/" ? 0 : LastComponentStart(base));
}

}  // namespace platform
