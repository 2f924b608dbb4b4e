/*
 * Turns a standard folder and a domain into a Linux path and makes the folder when it is missing.
 * Local folders are fixed places passed through UnderRoot; user folders belong to the account
 * FolderOwner picks, whose home WithHome checks and for which UserFolderOf takes a path from XDG
 * variables, user-dirs.dirs or defaults. Folders in a home are created from the home's descriptor
 * downwards, local ones by path. PrivateTempFolder stands apart and serves the process's effective
 * user.
 */
#include "platform/user_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "platform/host_root.h"
#include "platform/machine_names.h"
#include "platform/safe_path.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

// Empty parts are dropped, so "//var/lib/" gives "var" and "lib".
std::vector<std::string> SplitComponents(const std::string& relative) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= relative.size()) {
    size_t slash = relative.find('/', pos);
    std::string part = relative.substr(pos, slash == std::string::npos ? slash : slash - pos);
    if (!part.empty())
      parts.push_back(part);
    if (slash == std::string::npos)
      break;
    pos = slash + 1;
  }
  return parts;
}

std::string StripTrailingSlashes(std::string path) {
  // Stops at one character, so "/" stays "/" instead of becoming empty.
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  return path;
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// System folders under ROOT are made as the process may, like any mkdir -p.
bool MakeSystemFolder(const std::string& path) {
  if (IsFolder(path))
    return true;
  std::string built;
  for (const std::string& part : SplitComponents(path)) {
    built += "/" + part;
    // EEXIST also covers a plain file in the way; the next mkdir or the closing IsFolder then
    // fails on it.
    if (mkdir(built.c_str(), 0755) != 0 && errno != EEXIST)
      return false;
  }
  return IsFolder(path);
}

// XDG variables speak for the process's real user only; for anybody else the
// defaults under that user's home apply.
std::string XdgOr(const UserAccount& account, const char* variable, const std::string& fallback) {
  if (account.uid == getuid()) {
    const char* value = std::getenv(variable);
    // An unset, empty or relative value falls through to the default.
    if (value != nullptr && value[0] == '/')
      return StripTrailingSlashes(value);
  }
  return account.home + fallback;
}

// XDG_<NAME>_DIR from user-dirs.dirs, with $HOME expanded; empty when unset.
std::string XdgUserDir(const UserAccount& account, const std::string& name) {
  std::string config = XdgOr(account, "XDG_CONFIG_HOME", "/.config");
  std::ifstream in(config + "/user-dirs.dirs");
  std::string key = "XDG_" + name + "_DIR=";
  std::string line;
  while (std::getline(in, line)) {
    // The key must start the line, so comment lines are passed over, and the first match decides.
    if (line.compare(0, key.size(), key) != 0)
      continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    // With the home "/home/ann", the value "$HOME/Docs" (quotes already removed) loses its first
    // five characters and becomes "/home/ann/Docs".
    if (value.compare(0, 5, "$HOME") == 0)
      value = account.home + value.substr(5);
    // An empty answer makes UserFolderOf use its default under the home.
    if (value.empty() || value[0] != '/')
      return {};
    return StripTrailingSlashes(value);
  }
  return {};
}

// The folder for `account` without creating it; empty when the pair has none.
std::string UserFolderOf(StandardDirectory directory, const UserAccount& account) {
  switch (directory) {
    case StandardDirectory::kHome:
      return account.home;
    case StandardDirectory::kApplicationSupport:
    case StandardDirectory::kLibrary:
      return XdgOr(account, "XDG_DATA_HOME", "/.local/share");
    case StandardDirectory::kUserLogs:
      return XdgOr(account, "XDG_STATE_HOME", "/.local/state");
    case StandardDirectory::kDocuments: {
      std::string path = XdgUserDir(account, "DOCUMENTS");
      return path.empty() ? account.home + "/Documents" : path;
    }
    case StandardDirectory::kDesktop: {
      std::string path = XdgUserDir(account, "DESKTOP");
      return path.empty() ? account.home + "/Desktop" : path;
    }
    case StandardDirectory::kDownloads: {
      std::string path = XdgUserDir(account, "DOWNLOAD");
      return path.empty() ? account.home + "/Downloads" : path;
    }
    case StandardDirectory::kApplications:
    // These two have only a local place; the callers turn the empty path into none.
    case StandardDirectory::kUsers:
      break;
  }
  return {};
}

// The account with a usable home, its trailing "/" dropped.
std::optional<UserAccount> WithHome(std::optional<UserAccount> account) {
  if (!account || account->home.empty() || account->home[0] != '/')
    return std::nullopt;
  // The defaults are appended as plain text, so "/home/ann/" would give "/home/ann//Desktop".
  account->home = StripTrailingSlashes(account->home);
  return account;
}

std::optional<std::string> UserFolder(StandardDirectory directory) {
  std::optional<UserAccount> owner = WithHome(FolderOwner());
  if (!owner)
    return std::nullopt;
  // The home is only looked up: a missing one gives none and is not created.
  if (directory == StandardDirectory::kHome)
    return IsFolder(owner->home) ? std::optional(owner->home) : std::nullopt;
  std::string path = UserFolderOf(directory, *owner);
  // An XDG variable may name a place outside the home; MakeFoldersInHome accepts that only if the
  // folder already exists.
  if (path.empty() || !MakeFoldersInHome(*owner, path, 0700))
    return std::nullopt;
  return path;
}

std::optional<std::string> LocalFolder(StandardDirectory directory) {
  std::string path;
  switch (directory) {
    case StandardDirectory::kApplications:
      path = UnderRoot("/opt");
      break;
    case StandardDirectory::kApplicationSupport:
    case StandardDirectory::kLibrary:
      path = UnderRoot("/var/lib");
      break;
    case StandardDirectory::kUsers:
      path = UnderRoot("/srv");
      break;
    // The other folders belong to a user and have no local place.
    default:
      return std::nullopt;
  }
  if (!MakeSystemFolder(path))
    return std::nullopt;
  return path;
}

}  // namespace

std::optional<UserAccount> FolderOwner() {
  if (auto console = ConsoleUser())
    return console;
  return EffectiveUser();
}

std::optional<std::string> StandardFolder(StandardDirectory directory, FolderDomain domain) {
  return domain == FolderDomain::kLocal ? LocalFolder(directory) : UserFolder(directory);
}

std::optional<std::string> UserFolderPath(StandardDirectory directory, const UserAccount& account) {
  std::optional<UserAccount> owner = WithHome(account);
  if (!owner)
    return std::nullopt;
  std::string path = UserFolderOf(directory, *owner);
  if (path.empty())
    return std::nullopt;
  return path;
}

std::optional<std::string> PrivateTempFolder(const std::string& name) {
  const uid_t uid = geteuid();
  // A folder of our own that nobody else may enter, reached without a link.
  auto isPrivate = [uid](const std::string& path) {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    // The mask picks the group's and others' bits: 0700 leaves 0 and passes, 0750 leaves 0050 and
    // is refused.
    return fd.valid() && fstat(fd.get(), &st) == 0 && st.st_uid == uid && (st.st_mode & 0077) == 0;
  };
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/') {
    std::string path = StripTrailingSlashes(runtime);
    // An unsuitable runtime folder is no failure; the search goes on with the temporary one.
    if (isPrivate(path))
      return path;
  }
  const std::string path = MachineWideName("/tmp/" + name + "-" + std::to_string(uid));
  // EEXIST may mean a folder from an earlier run, but also somebody else's folder or a link under
  // this predictable name, so isPrivate has to decide.
  if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
    return std::nullopt;
  if (!isPrivate(path))
    return std::nullopt;
  return path;
}

bool MakeFoldersInHome(const UserAccount& account, const std::string& path, mode_t mode) {
  return MakeAndOpenFolderInHome(account, path, mode).valid();
}

UniqueFd MakeAndOpenFolderInHome(const UserAccount& account, const std::string& path, mode_t mode) {
  const std::string home = StripTrailingSlashes(account.home);
  const std::string target = StripTrailingSlashes(path);
  if (home.empty() || target.empty() || target[0] != '/')
    return UniqueFd();
  // Comparing with the "/" included keeps "/home/ann2" from counting as inside "/home/ann".
  if (target != home && target.compare(0, home.size() + 1, home + "/") != 0) {
    // Nothing is created or handed over here, so mode has no effect.
    return UniqueFd(open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }

  UniqueFd homeFd(open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!homeFd.valid())
    return UniqueFd();
  // Only root can give folders away, and folders made by root for root already have the right
  // owner.
  const bool handOver = geteuid() == 0 && account.uid != 0;
  // For the home "/home/ann" and the target "/home/ann/a/b" the walk gets "/a/b"; for the home
  // itself it gets an empty text.
  return MakeFolderChainBeneath(homeFd.get(), target.substr(home.size()), mode,
                                handOver ? &account : nullptr);
}

}  // namespace platform
