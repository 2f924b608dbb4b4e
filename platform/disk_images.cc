/*
 * Attaches and detaches disk images by running a tool, and tells which image or removable device a
 * mounted volume comes from. The queries start from the mount table: a mount's source names a loop
 * device, whose backing_file entry under the block folder names the image. If no existing image
 * file is behind a volume, IsRemovableVolume falls back to the kernel's removable flag. The tool
 * and the block folder are shared settings, copied out under a mutex so that it is not held while
 * a process runs or files are read.
 */
#include "platform/disk_images.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/kernel_file.h"
#include "platform/spawn.h"
#include "platform/volumes.h"

namespace platform {
namespace {

std::mutex g_mutex;
std::string g_tool;
std::string g_blockFolder;

std::string Tool() {
  std::lock_guard lock(g_mutex);
  return g_tool;
}

std::string BlockFolder() {
  std::lock_guard lock(g_mutex);
  return g_blockFolder.empty() ? "/sys/block" : g_blockFolder;
}

// A process that gave no exit result counts as a failure, just like one that did not succeed.
bool Run(const std::vector<std::string>& argv) {
  std::optional<ProcessExit> exit = RunProcess(argv);
  return exit && exit->Succeeded();
}

// The image path as the kernel reports backing files: absolute, links resolved.
std::string Standardise(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
  if (resolved)
    return resolved.get();
  // realpath fails for a path that does not exist; the fallback tidies the text alone, without
  // resolving links.
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return (error ? std::filesystem::path(path) : absolute).lexically_normal().string();
}

// "/dev/loop3" and "/dev/loop3p1" are both backed by loop3's file.
std::optional<std::string> LoopDeviceName(const std::string& source) {
  const std::string prefix = "/dev/loop";
  if (source.compare(0, prefix.size(), prefix) != 0)
    return std::nullopt;
  // For "/dev/loop5p1" the scan starts at 9 and stops at 10, on the 'p', so five characters from
  // offset 5 give "loop5". "/dev/loop-control" has no digit after the prefix and is refused.
  size_t end = prefix.size();
  while (end < source.size() && std::isdigit(static_cast<unsigned char>(source[end])))
    ++end;
  if (end == prefix.size())
    return std::nullopt;
  if (end < source.size() && source[end] != 'p')
    return std::nullopt;
  return source.substr(5, end - 5);
}

std::optional<std::string> BackingFile(const MountEntry& entry) {
  std::optional<std::string> loop = LoopDeviceName(entry.source);
  if (!loop)
    return std::nullopt;
  std::optional<std::string> file =
      ReadFirstLine(BlockFolder() + "/" + *loop + "/loop/backing_file");
  if (!file || file->empty())
    return std::nullopt;
  return file;
}

// The kernel's removable flag of the device a volume is mounted from: the
// device's own, or for a partition its disk's ("sdb1" lies in "sdb"). Links
// such as /dev/mapper/<name> or /dev/disk/by-id/<name> name their device.
bool HasRemovableFlag(const std::string& source) {
  if (source.compare(0, 5, "/dev/") != 0)
    return false;
  std::string device = source;
  std::unique_ptr<char, decltype(&free)> resolved(realpath(source.c_str(), nullptr), &free);
  if (resolved)
    device = resolved.get();
  const std::string name = std::filesystem::path(device).filename().string();
  if (name.empty() || name == "." || name == "..")
    return false;
  const std::string folder = BlockFolder();
  // A whole disk has its own removable entry. A name without one is taken for a partition and
  // searched for below.
  if (std::optional<std::string> flag = ReadFirstLine(folder + "/" + name + "/removable"))
    return *flag == "1";
  std::error_code error;
  // If the folder cannot be opened, the iterator starts at its end and the answer is false.
  for (const auto& disk : std::filesystem::directory_iterator(folder, error)) {
    struct stat st {};
    const std::string partition = disk.path().string() + "/" + name;
    if (stat(partition.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      std::optional<std::string> flag = ReadFirstLine(disk.path().string() + "/removable");
      // The first disk holding a folder of the partition's name settles the answer; a disk without
      // a readable flag counts as not removable.
      return flag && *flag == "1";
    }
  }
  return false;
}

}  // namespace

void SetDiskImageTool(std::string tool) {
  std::lock_guard lock(g_mutex);
  g_tool = std::move(tool);
}

bool AttachDiskImage(const std::string& image, const std::string& mountPoint) {
  if (image.empty() || mountPoint.empty())
    return false;
  // Like the platform's own attach, a missing mount point is made.
  mkdir(mountPoint.c_str(), 0755);
  std::string tool = Tool();
  if (tool.empty())
    return Run({"/usr/bin/mount", "-o", "loop,ro,nosuid,nodev", "--", image, mountPoint});
  return Run({tool, "attach", image, mountPoint});
}

bool DetachDiskImage(const std::string& mountPoint) {
  if (mountPoint.empty())
    return false;
  std::string tool = Tool();
  if (tool.empty())
    return Run({"/usr/bin/umount", "--", mountPoint});
  return Run({tool, "detach", mountPoint});
}

bool FindDiskImageMountPoint(const std::string& image, std::string& mountPoint) {
  std::optional<std::vector<MountEntry>> table = ReadMountTable();
  if (!table)
    return false;
  // Cleared only once the table has been read, so a false result leaves the caller's text
  // unchanged.
  mountPoint.clear();
  // Both sides go through Standardise, so a link or a path with ".." still matches the kernel's
  // spelling of the same file.
  const std::string wanted = Standardise(image);
  for (const MountEntry& entry : *table) {
    std::optional<std::string> backing = BackingFile(entry);
    if (backing && Standardise(*backing) == wanted) {
      mountPoint = entry.mountPoint;
      break;
    }
  }
  return true;
}

std::optional<std::string> DiskImageOfVolume(const std::string& path) {
  std::optional<MountEntry> entry = MountHolding(path);
  if (!entry)
    return std::nullopt;
  return BackingFile(*entry);
}

bool IsRemovableVolume(const std::string& path) {
  std::optional<MountEntry> entry = MountHolding(path);
  if (!entry)
    return false;
  std::optional<std::string> image = BackingFile(*entry);
  struct stat st {};
  // A deleted backing file reads "<path> (deleted)", which is no regular file here.
  if (image && stat(image->c_str(), &st) == 0 && S_ISREG(st.st_mode))
    return true;
  // Also reached by a loop volume whose image was deleted, which then depends on the loop device's
  // own flag.
  return HasRemovableFlag(entry->source);
}

void SetBlockDeviceFolderForTesting(std::string folder) {
  std::lock_guard lock(g_mutex);
  g_blockFolder = std::move(folder);
}

}  // namespace platform
