#include "platform/user_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "platform/host_root.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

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
    if (line.compare(0, key.size(), key) != 0)
      continue;
    std::string value = line.substr(key.size());
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (value.compare(0, 5, "$HOME") == 0)
      value = account.home + value.substr(5);
    if (value.empty() || value[0] != '/')
      return {};
    return StripTrailingSlashes(value);
  }
  return {};
}

std::optional<std::string> UserFolder(StandardDirectory directory) {
  std::optional<UserAccount> owner = FolderOwner();
  if (!owner || owner->home.empty() || owner->home[0] != '/')
    return std::nullopt;
  owner->home = StripTrailingSlashes(owner->home);

  std::string path;
  mode_t mode = 0700;
  switch (directory) {
    case StandardDirectory::kHome:
      return IsFolder(owner->home) ? std::optional(owner->home) : std::nullopt;
    case StandardDirectory::kApplicationSupport:
    case StandardDirectory::kLibrary:
      path = XdgOr(*owner, "XDG_DATA_HOME", "/.local/share");
      break;
    case StandardDirectory::kUserLogs:
      path = XdgOr(*owner, "XDG_STATE_HOME", "/.local/state");
      break;
    case StandardDirectory::kDocuments:
      path = XdgUserDir(*owner, "DOCUMENTS");
      if (path.empty())
        path = owner->home + "/Documents";
      break;
    case StandardDirectory::kDesktop:
      path = XdgUserDir(*owner, "DESKTOP");
      if (path.empty())
        path = owner->home + "/Desktop";
      break;
    case StandardDirectory::kDownloads:
      path = XdgUserDir(*owner, "DOWNLOAD");
      if (path.empty())
        path = owner->home + "/Downloads";
      break;
    case StandardDirectory::kApplications:
    case StandardDirectory::kUsers:
      return std::nullopt;
  }
  if (!MakeFoldersInHome(*owner, path, mode))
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

bool MakeFoldersInHome(const UserAccount& account, const std::string& path, mode_t mode) {
  const std::string home = StripTrailingSlashes(account.home);
  const std::string target = StripTrailingSlashes(path);
  if (home.empty() || target.empty() || target[0] != '/')
    return false;
  if (target != home && target.compare(0, home.size() + 1, home + "/") != 0) {
    return IsFolder(target);
  }

  UniqueFd dir(open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0)
    return false;
  const bool hand_over = geteuid() == 0 && account.uid != 0;
  for (const std::string& part : SplitComponents(target.substr(home.size()))) {
    if (part == "." || part == "..")
      return false;
    bool created = false;
    if (mkdirat(dir.get(), part.c_str(), mode) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      return false;
    }
    UniqueFd next(openat(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0)
      return false;  // a link (ELOOP) or not a folder (ENOTDIR)
    if (created) {
      if (fchmod(next.get(), mode) != 0)
        return false;
      if (hand_over && fchown(next.get(), account.uid, account.gid) != 0)
        return false;
    }
    dir = std::move(next);
  }
  return true;
}

}  // namespace platform
