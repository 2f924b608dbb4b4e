#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/console_user.h"
#include "platform/unique_fd.h"

namespace platform {

// The platform's standard folders, as the rest of the system names them. H is
// the owner's home (FolderOwner); the XDG user dirs are read from the owner's
// user-dirs.dirs. The XDG variables count only when the owner is the
// process's real user; for anybody else the defaults under that home apply.
enum class StandardDirectory {
  kApplications,        // local: ROOT/opt
  kApplicationSupport,  // local: ROOT/var/lib; user: $XDG_DATA_HOME or H/.local/share
  kLibrary,             // the same places as application support
  kUsers,               // local: ROOT/srv
  kHome,                // H
  kDocuments,           // the XDG user dir, else H/Documents
  kDesktop,             // the XDG user dir, else H/Desktop
  kDownloads,           // the XDG user dir, else H/Downloads
  kUserLogs,            // $XDG_STATE_HOME or H/.local/state, 0700
};

enum class FolderDomain { kLocal, kUser };

// The account whose folders the user domain means: the console user, else the
// process's effective user.
std::optional<UserAccount> FolderOwner();

// Resolves a standard folder and creates it when missing (user-domain folders
// in the owner's home through `MakeFoldersInHome`). None when the pair has no
// folder or it cannot be made.
std::optional<std::string> StandardFolder(StandardDirectory directory, FolderDomain domain);

// The user-domain folder `directory` names for `account`, not created. None
// when the pair has no folder or the account no home.
std::optional<std::string> UserFolderPath(StandardDirectory directory, const UserAccount& account);

// The process's private temporary folder: $XDG_RUNTIME_DIR when it is set and
// a folder of the process's effective user that others cannot enter, else
// "/tmp/" + the machine-wide name "<name>-<uid>", made 0700 when missing. Either
// is checked on its descriptor (opened without following a link): a folder of
// ours with no access for others, otherwise refused. None when neither will do.
std::optional<std::string> PrivateTempFolder(const std::string& name);

// Makes `path` and every missing folder between the account's home and it, one
// component at a time from the home's descriptor (openat with O_NOFOLLOW,
// mkdirat): a component that is a link or not a folder is refused, each new
// folder gets `mode` (set on its descriptor, whatever the umask) and, when the
// process is root, is handed to the account through its descriptor. A path
// outside the home must already be a folder.
bool MakeFoldersInHome(const UserAccount& account, const std::string& path, mode_t mode);

// MakeFoldersInHome, then the folder's descriptor, reached on the same walk (a
// path outside the home, which must exist, is simply opened); invalid on
// failure. Checks and owner changes made on it cannot be redirected
// by a link planted meanwhile.
UniqueFd MakeAndOpenFolderInHome(const UserAccount& account, const std::string& path, mode_t mode);

}  // namespace platform
