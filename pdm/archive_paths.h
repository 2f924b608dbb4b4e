#pragma once

#include <sys/types.h>

#include <string>

#include "platform/unique_fd.h"

// Names and paths of archive entries, checked before anything is made on disk,
// and the operations that make items beneath an extraction folder without ever
// following a link inside it. Archives come from the network and are unpacked
// by a privileged process, so every path made from an entry goes through here.
namespace talvo {
namespace PackageDownloadManager {

// The entry name as the archive gives it, every backslash turned into "/".
std::string NormalizeEntryName(const std::string& name);

// A (normalised) name stays inside the destination: it is not absolute and no
// component is "..". Empty and "." components are harmless.
bool IsSafeEntryName(const std::string& name);

// A link made at `linkPath` (relative to the destination) may point at
// `target`: the target is relative, holds no NUL, and its ".." components all
// come first and climb no higher than the link's own folder is deep. Later
// components only descend, so through other checked links the target still
// resolves inside the destination.
bool IsSafeLinkTarget(const std::string& linkPath, const std::string& target);

// Opens (and, with `create`, makes with `mode`) the folder `relative` beneath
// the folder open at `rootFd`, one component at a time without following a
// link. Invalid, with errno set, when a component is a link or not a folder.
platform::UniqueFd OpenFolderBeneath(int rootFd, const std::string& relative, bool create,
                                     mode_t mode = 0775);

// Splits `relative` into its folder part (opened, made when missing) and its
// last name. Invalid when the folder cannot be opened or the name is empty.
platform::UniqueFd OpenParentBeneath(int rootFd, const std::string& relative, std::string& name);

// Opens the file `relative` beneath the root for writing, created or
// truncated. A link standing at the path is removed and replaced by the file;
// a linked folder on the way refuses the open.
platform::UniqueFd OpenFileForWritingBeneath(int rootFd, const std::string& relative,
                                             mode_t mode = 0666);

// Opens the item `relative` beneath the root without following a link at it
// (for reading; folders too). With `createFile`, a missing item is made as an
// empty file.
platform::UniqueFd OpenItemBeneath(int rootFd, const std::string& relative, bool createFile);

// Makes the link `relative` -> `target` beneath the root, replacing a file or
// link already there. The target must pass IsSafeLinkTarget.
bool CreateLinkBeneath(int rootFd, const std::string& relative, const std::string& target);

// The permission bits an archive may set: never set-user-id, set-group-id or
// sticky, never write for others, and write for the group only where the
// destination is a user's own (`groupWrite`), since in a tree root owns a
// group's write would let others change what root installed. Read and execute
// bits stay as the archive gives them.
inline mode_t SafePermissionBits(uint64_t mode, bool groupWrite = false) {
  return static_cast<mode_t>(mode & (groupWrite ? 0775 : 0755));
}

}  // namespace PackageDownloadManager
}  // namespace talvo
