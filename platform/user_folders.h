#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/console_user.h"

namespace platform {

// The platform's standard folders, as the rest of the system names them.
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

// Makes `path` and every missing folder between the account's home and it, one
// component at a time from the home's descriptor (openat with O_NOFOLLOW,
// mkdirat): a component that is a link or not a folder is refused, each new
// folder gets `mode` (set on its descriptor, whatever the umask) and, when the
// process is root, is handed to the account through its descriptor. A path
// outside the home must already be a folder.
bool MakeFoldersInHome(const UserAccount& account, const std::string& path, mode_t mode);

}  // namespace platform
