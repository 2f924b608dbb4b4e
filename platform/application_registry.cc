/*
 * Resolves a bundle identifier to a path by asking three sources in turn: a table filled at run
 * time, a fixed table of browser executables, and a depth-first search of the folders under
 * ROOT/opt. The first match ends the lookup. Nothing found on disk is remembered, so each call
 * sees the current files. The mutex guards the run-time table alone and is released before the
 * disk is touched.
 */
#include "platform/application_registry.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <mutex>
#include <vector>

#include "platform/file_io.h"
#include "platform/host_root.h"
#include "platform/property_list.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

std::mutex g_mutex;
std::map<std::string, std::string> g_registered;

// Applications sit in ROOT/opt or a few folders below it (Utilities/...).
constexpr int kMaxDepth = 4;

// Browsers on this platform are plain executables, not bundles: the places their
// packages install them, under ROOT, tried in order. Absolute, because programs
// are started without a search of PATH.
struct DefaultApplication {
  const char* bundleId;
  std::vector<const char*> executables;
};
const std::vector<DefaultApplication>& DefaultApplications() {
  static const std::vector<DefaultApplication> table = {
      {"com.google.Chrome", {"/usr/bin/google-chrome"}},
      {"org.mozilla.firefox", {"/usr/bin/firefox", "/usr/bin/firefox-esr"}},
      {"com.operasoftware.Opera", {"/usr/bin/opera"}},
      {"org.mozilla.SeaMonkey", {"/usr/bin/seamonkey"}},
  };
  return table;
}

std::optional<std::string> DefaultApplicationPath(const std::string& bundleId) {
  for (const DefaultApplication& row : DefaultApplications()) {
    if (bundleId != row.bundleId)
      continue;
    for (const char* executable : row.executables) {
      const std::string path = UnderRoot(executable);
      // `stat` follows links, so a link to a regular file counts, while a folder of that name does
      // not.
      struct stat st {};
      if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return path;
    }
  }
  return std::nullopt;
}

// The folder names in `dirFd`, sorted; links and other kinds are left out.
std::vector<std::string> FoldersIn(int dirFd) {
  std::vector<std::string> folders;
  // A folder that cannot be listed counts as empty.
  for (std::string& name : FolderNames(dirFd).value_or(std::vector<std::string>{})) {
    struct stat st {};
    // Without following links, a link to a folder reports itself as a link and is left out.
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      folders.push_back(std::move(name));
  }
  return folders;
}

std::optional<std::string> Search(int dirFd, const std::string& path, const std::string& bundleId,
                                  int depth) {
  for (const std::string& name : FoldersIn(dirFd)) {
    const std::string child = path + "/" + name;
    // A folder named just ".app" is not taken for a bundle and is searched like a plain one.
    if (name.size() > 4 && name.ends_with(".app")) {
      std::optional<PropertyListValue> info = ReadPropertyListFile(child + "/Contents/Info.plist");
      if (info && info->StringFor("CFBundleIdentifier") == bundleId)
        return child;
      // A bundle with another identifier, or without a readable property list, is passed over and
      // never entered.
      continue;
    }
    // ROOT/opt is depth 0, so folders down to depth 3 are listed: opt/a/b/c/X.app is found,
    // opt/a/b/c/d/X.app is not.
    if (depth + 1 >= kMaxDepth)
      continue;
    // Should the folder be replaced by a link after the check in `FoldersIn`, O_NOFOLLOW makes
    // this open fail.
    UniqueFd sub(openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid())
      continue;
    if (auto found = Search(sub.get(), child, bundleId, depth + 1))
      return found;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ApplicationPathForBundleId(const std::string& bundleId) {
  if (bundleId.empty())
    return std::nullopt;
  {
    std::lock_guard lock(g_mutex);
    auto it = g_registered.find(bundleId);
    // A registered path is returned as it stands, without a check that it exists.
    if (it != g_registered.end())
      return it->second;
  }
  if (auto path = DefaultApplicationPath(bundleId))
    return path;
  const std::string applications = UnderRoot("/opt");
  // No O_NOFOLLOW here: ROOT/opt itself may be a link.
  UniqueFd dir(open(applications.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid())
    return std::nullopt;
  return Search(dir.get(), applications, bundleId, 0);
}

void RegisterApplication(const std::string& bundleId, const std::string& bundlePath) {
  std::lock_guard lock(g_mutex);
  // Registering an identifier again replaces its path.
  g_registered[bundleId] = bundlePath;
}

void ClearRegisteredApplications() {
  std::lock_guard lock(g_mutex);
  g_registered.clear();
}

}  // namespace platform
