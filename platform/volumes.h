#pragma once

#include <optional>
#include <string>
#include <vector>

namespace platform {

// One line of the process's mount table (/proc/self/mountinfo).
struct MountEntry {
  std::string root;  // the folder of the file system mounted there ("/" for all of it)
  std::string mountPoint;
  std::string fsType;
  std::string source;  // "/dev/loop3" for a loop-mounted image
  // Mounted read-only: "ro" among the mount's options or its file system's.
  bool readOnly = false;
};

// Whether the mount is a volume of its own: a file system mounted whole (mount
// root "/") from a block device (a source under /dev/). Bind mounts of a folder
// and virtual file systems are not.
bool IsWholeBlockDeviceMount(const MountEntry& entry);

// The mount table, in its order. None when it cannot be read.
std::optional<std::vector<MountEntry>> ReadMountTable();
// A mount table in mountinfo's format read from `path`.
std::optional<std::vector<MountEntry>> ReadMountTable(const std::string& path);

// The mount table read from another file; an empty text restores
// /proc/self/mountinfo.
void SetMountTablePathForTesting(std::string path);

// The mount point of the volume holding `path` (absolute): the longest mount
// point that is a whole-component prefix of the nearest existing ancestor,
// resolved. None for a relative path, when resolving fails for another reason
// than a missing or over-long name, or when the table cannot be read.
std::optional<std::string> MountPointOf(const std::string& path);

// The mount whose mount point MountPointOf gives.
std::optional<MountEntry> MountHolding(const std::string& path);

// Whether the volume holding the folder `path` tells names apart by case:
// false on FAT, exFAT and NTFS volumes and in case-folded folders, true
// elsewhere. None when the volume cannot be asked.
std::optional<bool> IsVolumeCaseSensitive(const std::string& path);

// Whether the item at `path` carries the immutable inode flag. None when the
// item cannot be opened or its file system keeps no inode flags.
std::optional<bool> IsImmutable(const std::string& path);

// Whether installing onto a case-sensitive volume is acceptable. Linux volumes
// are case-sensitive as a rule, so hosts accept them; tests turn it off to reach
// the refusal.
bool CaseSensitiveVolumesAccepted();
void SetCaseSensitiveVolumesAcceptedForTesting(bool accepted);

// Test override of IsVolumeCaseSensitive for the folder `path` exactly as
// asked: an answer, or none for a volume that cannot be asked (no real
// volume here folds case, and a probe rarely fails on demand).
void SetVolumeCaseSensitivityForTesting(const std::string& path, std::optional<bool> answer);
void ClearVolumeCaseSensitivityOverrides();

}  // namespace platform
