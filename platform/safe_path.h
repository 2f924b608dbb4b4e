#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/console_user.h"
#include "platform/unique_fd.h"

// Link-safe file work beneath a folder descriptor, for every place that makes,
// opens or removes items where someone else may have planted a link (a user's
// home written by root, a destination an archive unpacks into, /tmp). A path
// given here is relative to the folder and walked one component at a time
// from its descriptor: no component is followed as a link, ".." is refused,
// empty and "." components are skipped. Failures leave errno set (ELOOP or
// ENOTDIR for a link on the way, ENOTDIR for an item that is not a folder,
// EPERM for "..").
namespace platform {

// Opens the folder `relative` beneath `rootFd` (the folder itself when empty).
// With `create`, missing folders are made with `mode` (less the umask).
UniqueFd OpenFolderBeneath(int rootFd, const std::string& relative, bool create,
                           mode_t mode = 0775);

// Makes every missing folder of `relative` beneath `rootFd` and opens the last.
// Each folder made gets exactly `mode` (set on its descriptor, whatever the
// umask) and, with an `owner`, is handed to that account through its
// descriptor; folders already there are left as they are.
UniqueFd MakeFolderChainBeneath(int rootFd, const std::string& relative, mode_t mode,
                                const UserAccount* owner = nullptr);

// Opens the folder part of `relative` (made when missing, as OpenFolderBeneath
// does) and gives its last component in `name`. Invalid when the folder cannot
// be opened or the name is empty or "..".
UniqueFd OpenParentBeneath(int rootFd, const std::string& relative, std::string& name);

// Opens the item `relative` for reading without following a link at it
// (folders too), without waiting (O_NONBLOCK: a FIFO planted there cannot hold
// the open up). With `createFile`, a missing item is made as an empty file
// (and missing folders on the way); without it nothing is made.
UniqueFd OpenItemBeneath(int rootFd, const std::string& relative, bool createFile);

// Opens the file `relative` for writing, created or truncated. A link standing
// at the path is removed and replaced by the file, never written through.
UniqueFd OpenFileForWritingBeneath(int rootFd, const std::string& relative, mode_t mode = 0666);

// Creates the file `name` in the folder as a new private file: it must not
// exist (O_EXCL, so no link there is followed either), and it is 0600 whatever
// the umask. With an `owner` (root writing for a user), it is handed to that
// account through its descriptor.
UniqueFd CreatePrivateFile(int folderFd, const std::string& name,
                           const UserAccount* owner = nullptr);

// Creates the file `name` in the folder, which must not exist (O_EXCL, no link
// followed), with `mode` less the umask, open for writing.
UniqueFd CreateNewFile(int folderFd, const std::string& name, mode_t mode = 0666);

// How OpenPrivateFile treats a file already there.
enum class PrivateFileOpen {
  kAppend,    // kept and appended to (opened for reading too)
  kTruncate,  // kept and emptied
  kNew,       // refused (EEXIST)
};

// The one way a log or request file is opened that root and the console user
// both write: a missing file is made with CreatePrivateFile (0600, handed to
// `owner`) and `created` says so; an existing one is used only when it is a
// regular file with one name, never through a link. The descriptor blocks
// (a FIFO planted at the name cannot hold the open up).
UniqueFd OpenPrivateFile(int folderFd, const std::string& name, PrivateFileOpen how,
                         const UserAccount* owner = nullptr, bool* created = nullptr);
// The same for a path: its folder is opened without following a link at it.
UniqueFd OpenPrivateFile(const std::string& path, PrivateFileOpen how,
                         const UserAccount* owner = nullptr, bool* created = nullptr);

// Replaces the file `name` in the folder with `contents` so that a reader sees
// the old file or the new one, never a part: written to a private file beside
// it, synced, given `mode` (and `owner`, as above) and renamed over the name.
// Nothing is left beside it on failure.
bool ReplaceFileAtomically(int folderFd, const std::string& name, std::string_view contents,
                           mode_t mode = 0600, const UserAccount* owner = nullptr);

// Removes the item `relative` beneath the root: a file or link (the link
// itself), or an empty folder. False (errno set) when it cannot be removed;
// ENOENT when nothing is there.
bool RemoveBeneath(int rootFd, const std::string& relative);

// Makes the link `relative` -> `target` beneath the root, replacing a file or
// link already at that path (never a folder). The target is not judged here.
bool MakeLinkBeneath(int rootFd, const std::string& relative, const std::string& target);

}  // namespace platform
