#pragma once

#include <optional>
#include <string>

namespace platform {

// Disk images are attached and detached by a tool: the configured one is run
// as "TOOL attach IMAGE MOUNTPOINT" and "TOOL detach MOUNTPOINT"; without one,
// "mount -o loop,ro,nosuid,nodev IMAGE MOUNTPOINT" and "umount MOUNTPOINT".
// An empty text returns to mount and umount.
void SetDiskImageTool(std::string tool);

// Attaches the image read-only at the mount point (made when missing). True when
// the tool exits with status 0.
bool AttachDiskImage(const std::string& image, const std::string& mountPoint);

// True when the tool exits with status 0.
bool DetachDiskImage(const std::string& mountPoint);

// Where the image is already attached: the mount point of the first mount whose
// loop device is backed by the image (both paths resolved before they are
// compared), or an empty text when none is. False when the mount table cannot be
// read.
bool FindDiskImageMountPoint(const std::string& image, std::string& mountPoint);

// The image file the volume holding `path` comes from: the backing file of the
// loop device it is mounted from. None for any other volume.
std::optional<std::string> DiskImageOfVolume(const std::string& path);

// A volume counts as removable when a loop device backed by a regular file
// holds it, or when its block device (or the disk of its partition) carries the
// kernel's removable flag.
bool IsRemovableVolume(const std::string& path);

// The folder of block devices read for loop devices' backing files and the
// removable flags; an empty text restores /sys/block.
void SetBlockDeviceFolderForTesting(std::string folder);

}  // namespace platform
