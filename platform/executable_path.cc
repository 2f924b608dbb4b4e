/*
 * Finds executables through the /proc "exe" links and derives bundle folders from their paths by
 * text alone. Two process-wide texts, both guarded by one mutex, can replace the running
 * executable's path and the resources folder; while either is empty, the value is worked out anew
 * at each call. The resources folder builds on the executable path, so an override of the latter
 * moves both.
 */
#include "platform/executable_path.h"

#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <vector>

namespace platform {
namespace {

std::mutex g_mutex;
std::string g_override;
std::string g_resources;

// readlink cuts a long target without an error and adds no NUL. A result that fills the buffer may
// therefore be cut, so it is read again with twice the room (4096, then 8192) until space is left
// over.
std::optional<std::string> LinkTarget(const std::string& link) {
  std::vector<char> buffer(4096);
  for (;;) {
    ssize_t n = readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0)
      return std::nullopt;
    if (static_cast<size_t>(n) < buffer.size())
      return std::string(buffer.data(), static_cast<size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

std::string ExecutablePath() {
  {
    std::lock_guard lock(g_mutex);
    if (!g_override.empty())
      return g_override;
  }
  return LinkTarget("/proc/self/exe").value_or("");
}

void SetExecutablePathForTesting(std::string path) {
  std::lock_guard lock(g_mutex);
  g_override = std::move(path);
}

std::string BundleResourcesFolder() {
  {
    // The lock must end with this block: ExecutablePath takes the same mutex, which is not
    // recursive.
    std::lock_guard lock(g_mutex);
    if (!g_resources.empty())
      return g_resources;
  }
  // "Contents/Resources" beside the executable's "Contents/MacOS", named
  // without ".." so messages and logs show the path a user finds.
  const std::string executable = ExecutablePath();
  const size_t slash = executable.rfind('/');
  if (slash == std::string::npos)
    return std::string();
  // For "/opt/X.app/Contents/MacOS/tool" the two slashes enclose "MacOS", and the result is
  // "/opt/X.app/Contents/Resources". A slash at 0 is handled apart because slash - 1 would wrap
  // round and search the whole text. With no second slash, "bin/tool" gives "bin/../Resources".
  const size_t parent = slash == 0 ? std::string::npos : executable.rfind('/', slash - 1);
  return parent == std::string::npos ? executable.substr(0, slash) + "/../Resources"
                                     : executable.substr(0, parent) + "/Resources";
}

void SetBundleResourcesFolder(std::string folder) {
  std::lock_guard lock(g_mutex);
  g_resources = std::move(folder);
}

std::optional<std::string> ExecutablePathOfProcess(pid_t pid) {
  std::optional<std::string> path = LinkTarget("/proc/" + std::to_string(pid) + "/exe");
  // A replaced or removed executable keeps its name with this mark appended.
  static constexpr std::string_view kDeleted = " (deleted)";
  // The size test is strict, so a path is never cut down to nothing: "/opt/tool (deleted)" becomes
  // "/opt/tool".
  if (path && path->size() > kDeleted.size() && path->ends_with(kDeleted))
    path->resize(path->size() - kDeleted.size());
  if (!path || path->empty() || path->front() != '/')
    return std::nullopt;
  return path;
}

std::optional<std::string> BundleOfExecutable(const std::string& executable) {
  // Normalizing works on the text only; no link is followed and nothing needs to exist on disk.
  std::string text = std::filesystem::path(executable).lexically_normal().string();
  // A trailing slash would make parent_path return the same folder without the slash, and the
  // three steps up would end one level too low.
  while (text.size() > 1 && text.back() == '/')
    text.pop_back();
  const std::filesystem::path folder = std::filesystem::path(text).parent_path();
  const std::filesystem::path contents = folder.parent_path();
  const std::filesystem::path bundle = contents.parent_path();
  if (folder.filename() == "MacOS" && contents.filename() == "Contents" &&
      bundle.extension() == ".app" && bundle.filename() != ".app") {
    return bundle.string();
  }
  return std::nullopt;
}

}  // namespace platform
