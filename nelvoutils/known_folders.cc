/*
 * Turns numeric folder ids into paths and, on request, makes the folder. Resolve answers the ids
 * that need a lookup of their own (homes, the running bundle, the temporary folder) and takes the
 * others from TableRow as a standard folder plus a suffix. CreateKnownFolder starts from the same
 * resolution and then makes the folder by one of two routes, depending on whether it is the user's
 * own. Nothing is cached here: the user, the executable and the base folders are asked for again
 * at each call.
 */
#include "nelvoutils/known_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "nelvoutils/file_utils.h"
#include "platform/unique_fd.h"

#include "platform/console_user.h"
#include "platform/executable_path.h"
#include "platform/user_folders.h"

namespace NelvoUtils {
namespace {

using platform::FolderDomain;
using platform::StandardDirectory;

// The suffix is appended as it stands, so it is either empty or begins with a slash, and a
// trailing slash or ".." in it shows up in the resolved path.
struct Row {
  StandardDirectory directory;
  FolderDomain domain;
  const char* suffix;
};

// The rows that are a standard folder plus a fixed suffix.
std::optional<Row> TableRow(KnownFolderId id) {
  constexpr auto kLocal = FolderDomain::kLocal;
  constexpr auto kUser = FolderDomain::kUser;
  constexpr auto kApps = StandardDirectory::kApplications;
  constexpr auto kSupport = StandardDirectory::kApplicationSupport;
  constexpr auto kLibrary = StandardDirectory::kLibrary;
  constexpr auto kUsers = StandardDirectory::kUsers;
  switch (id) {
    case 0:
      return Row{kApps, kLocal, ""};
    case 2:
    case 3:
      return Row{kSupport, kLocal, ""};
    case 11:
      return Row{StandardDirectory::kDocuments, kUser, ""};
    case 13:
      return Row{kSupport, kUser, ""};
    case 14:
      return Row{kUsers, kLocal, "/Shared"};
    case 16:
      return Row{kApps, kLocal, "/Utilities"};
    case 17:
      return Row{kSupport, kLocal, "/../LaunchAgents/"};
    case 21:
    case 22:
    case 23:
      return Row{kSupport, kLocal, "/Talvo"};
    case 24:
      return Row{kSupport, kUser, "/Talvo"};
    case 25:
      return Row{kUsers, kLocal, "/Shared/Talvo"};
    case 26:
      return Row{kSupport, kLocal, "/Talvo/Nelvo"};
    case 27:
      return Row{kSupport, kUser, "/Talvo/Nelvo"};
    case 28:
      return Row{kUsers, kLocal, "/Shared/Talvo/Nelvo"};
    case 29:
      return Row{kApps, kLocal, "/Utilities/Talvo Application Manager/"};
    case 30:
      return Row{kSupport, kLocal, "/Talvo/Nelvo/Delvapp"};
    case 31:
      return Row{kSupport, kUser, "/Talvo/Nelvo/Delvapp"};
    case 32:
      return Row{kSupport, kLocal, "/Talvo/TalvoApplicationManager/KOZRefs"};
    case 33:
    case 34:
      return Row{kSupport, kLocal, "/Talvo/TDCRefs"};
    case 35:
    case 36:
      return Row{kSupport, kLocal, "/Talvo/Talvo Desktop Common"};
    case 37:
    case 38:
      return Row{kApps, kLocal, "/Utilities/Talvo Vandry/"};
    case 39:
      return Row{kLibrary, kLocal, "/Preferences"};
    case 40:
      return Row{kLibrary, kUser, "/Preferences"};
    case 41:
      return Row{StandardDirectory::kUserLogs, kUser, ""};
    case 42:
      return Row{kLibrary, kLocal, ""};
    case 43:
      return Row{kLibrary, kUser, ""};
    case 44:
      return Row{StandardDirectory::kDesktop, kUser, ""};
    case 45:
      return Row{StandardDirectory::kDownloads, kUser, ""};
    // Ids 9, 10 and 18 to 20 have no row either; Resolve answers them before it looks here.
    default:
      return std::nullopt;
  }
}

// Works on the text alone: nothing is looked up on disk and links are not followed.
// "/a/./b/../c//" becomes "/a/c", while "/" keeps its only slash because of the size check.
std::string Standardise(const std::filesystem::path& path) {
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/')
    text.pop_back();
  return text;
}

// The bundle the executable runs from (<X>.app when it lies in
// <X>.app/Contents/MacOS/), else the executable itself.
std::optional<std::string> RunningBundle() {
  std::string executable = platform::ExecutablePath();
  if (executable.empty())
    return std::nullopt;
  if (std::optional<std::string> bundle = platform::BundleOfExecutable(executable))
    return Standardise(*bundle);
  return executable;
}

// An account without a home counts as a failure, so that no empty path gets out as a resolved one.
std::optional<std::string> HomeOfFolderOwner() {
  std::optional<platform::UserAccount> owner = platform::FolderOwner();
  if (!owner || owner->home.empty())
    return std::nullopt;
  return Standardise(owner->home);
}

std::optional<std::string> Resolve(KnownFolderId id) {
  switch (id) {
    case 9:
      return HomeOfFolderOwner();
    case 10: {
      // Takes the console user's name back to the account database. With no console user, no such
      // account or an empty home there, the answer is the same as for id 9.
      if (auto console = platform::ConsoleUser()) {
        if (auto byName = platform::LookupUser(console->name); byName && !byName->home.empty()) {
          return Standardise(byName->home);
        }
      }
      return HomeOfFolderOwner();
    }
    case 18:
      return std::string("/tmp");
    case 19:
      return RunningBundle();
    case 20: {
      auto bundle = RunningBundle();
      if (!bundle)
        return std::nullopt;
      // Relies on the bundle path having no trailing slash: the parent of "/x/Y.app" is "/x", but
      // that of "/x/Y.app/" would be "/x/Y.app".
      return std::filesystem::path(*bundle).parent_path().string();
    }
    default:
      break;
  }
  std::optional<Row> row = TableRow(id);
  if (!row)
    return std::nullopt;
  // This may make the base folder, as it does for the user's logs, so even a mere lookup can
  // change the disk.
  std::optional<std::string> base = platform::StandardFolder(row->directory, row->domain);
  if (!base)
    return std::nullopt;
  // Joined as strings on purpose: the path operator "/" would take a suffix such as "/Talvo" for
  // an absolute path and drop the base.
  return *base + row->suffix;
}

}  // namespace

bool GetKnownFolderPath(KnownFolderId id, std::string& path) {
  std::optional<std::string> resolved = Resolve(id);
  if (!resolved)
    return false;
  path = std::move(*resolved);
  return true;
}

bool CreateKnownFolder(KnownFolderId id, std::string& path, bool setPermissions) {
  std::string resolved;
  if (!GetKnownFolderPath(id, resolved))
    return false;
  // A folder that is already there is only reported: its mode and owner stay as they are, whatever
  // setPermissions says.
  if (FileUtils::PathExists(resolved)) {
    path = std::move(resolved);
    return true;
  }
  const bool userMakerFolder = id == 24 || id == 27;
  if (!userMakerFolder) {
    if (!FileUtils::CreateDirectoryRecursive(resolved, nullptr, setPermissions))
      return false;
    path = std::move(resolved);
    return true;
  }
  // Folders in the user's home belong to the user: made one component at a
  // time, links refused, each new one handed over.
  std::optional<platform::UserAccount> owner = platform::FolderOwner();
  if (!owner)
    return false;
  const std::string home = Standardise(owner->home);
  // The slash belongs to the comparison: with the home "/home/ann", "/home/ann/.local" lies inside
  // and "/home/anna/.local" does not.
  const bool inHome = resolved.compare(0, home.size() + 1, home + "/") == 0;
  if (inHome ? !platform::MakeFoldersInHome(*owner, resolved, 0755)
             : !FileUtils::CreateDirectoryRecursive(resolved, nullptr, false)) {
    return false;
  }
  if (setPermissions) {
    // The mode and owner are set through a descriptor, so both changes hit the folder opened here
    // even if its name is replaced meanwhile. The flags make the open fail if the last component
    // is a link or not a directory.
    platform::UniqueFd folder(
        open(resolved.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.valid() || fchmod(folder.get(), 0755) != 0)
      return false;
    // Without a console user the owner stays as the creation left it.
    if (auto console = platform::ConsoleUser();
        console && fchown(folder.get(), console->uid, console->gid) != 0) {
      return false;
    }
  }
  path = std::move(resolved);
  return true;
}

}  // namespace NelvoUtils
