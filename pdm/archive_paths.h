#pragma once

#include <sys/types.h>

#include <string>

// Names and paths of archive entries, checked before anything is made on disk.
// Archives come from the network and are unpacked by a privileged process, so
// every path made from an entry is judged here and made through the link-safe
// operations of platform/safe_path.h.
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

// Makes the link `relative` -> `target` beneath the root, replacing a file or
// link already there. The target must pass IsSafeLinkTarget (else EPERM).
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
