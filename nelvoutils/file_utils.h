#pragma once

#include <sys/types.h>
#include <array>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace nelvo {
class Logger;
}

namespace NelvoUtils {
namespace FileUtils {

// Works on UTF-8 paths and never throws. Trees are removed, copied and listed
// from folder descriptors (openat with O_NOFOLLOW, unlinkat, fstatat without
// following), so a link inside a tree is handled as a link and never entered;
// a copy into its own source is refused; owners are kept only when root
// copies. Special paths include the Linux counterparts of the system's own
// folders (ROOT/opt, ROOT/var/lib, ROOT/srv, /home, /root, /boot, /dev, /proc,
// /sys, /run, /lib, /lib64, /usr/lib). Bundles keep the Contents/Info.plist,
// Contents/MacOS/<executable> layout: an executable name that is not a single
// file name is refused, and a bundle in a trash folder (also the desktop's
// H/.local/share/Trash and .Trash-UID) does not count. Library versions: every
// offset and size is checked against the file (and the slice) without
// overflow, and the property list is at most 1 MiB.

// Results of CheckPathForLinks.
enum LinkCheck : int32_t {
  kPathSafe = 0,
  kPathIsSymbolicLink = 1,
  kParentIsSymbolicLink = 2,
  kPathHasHardLinks = 3,
};

// Path texts.
// The path becomes its parent as dirname(3) gives it; false for an empty path.
bool RemoveLastPathComponent(std::string& path);
// Joins with exactly one "/"; false (base unchanged) when either is empty.
bool AppendPathComponent(std::string& base, const std::string& component);
// The text after the last "/"; a path without "/" leaves `name` as it was.
bool GetLastPathComponent(const std::string& path, std::string& name);
// Everything from the last "." is replaced by `extension` as given (no dot is
// added); without a "." the extension is appended.
std::string ReplaceExtension(const std::string& path, const std::string& extension);

// Queries. Unless said otherwise, links are followed.
bool PathExists(const std::string& path);
bool PathExistsIsDirectory(const std::string& path, bool& isDirectory);
bool IsSymbolicLink(const std::string& path);
// The item's own size (a link is not followed); the size is 0 on failure.
bool GetFileSize(const std::string& path, uint64_t& size);
// The permission bits as decimal text (0755 gives "493"); links not followed.
bool GetPosixPermissions(const std::string& path, std::string& permissions);
bool IsVolumeCaseSensitive(const std::string& path, bool& caseSensitive);
// The mount point of the volume holding the (absolute) path.
bool GetMountPoint(const std::string& path, std::string& mountPoint);
bool IsVolumeRoot(const std::string& path);
// Volume roots, the system's own folders and the console user's home; each hit
// is logged as a warning.
bool IsSpecialPath(const std::string& path, nelvo::Logger* logger = nullptr);
// kPathIsSymbolicLink before anything else; kPathHasHardLinks when asked for and
// the item has two or more links; kParentIsSymbolicLink when asked for and a
// folder above, below "/var", is a link.
int32_t CheckPathForLinks(const std::string& path, bool includeParents, bool includeHardLinks);
// Appends full paths. Recursive: every entry at every depth (links listed, never
// entered). Otherwise: the top level's entries that are not folders (a link to
// a folder counts as a folder). Always true.
bool GetFilesInDirectory(const std::string& folder, std::vector<std::string>& files,
                         bool recursive);
// As GetFilesInDirectory, keeping entries whose relative path ends with
// "." + extension (a leading "." in `extension` is optional).
bool GetFilesWithExtension(const std::string& folder, const std::string& extension,
                           std::vector<std::string>& files, bool recursive);
// A whole text file as UTF-8: read as UTF-8, else as UTF-16 by its byte-order
// mark, else as ISO-8859-1.
bool ReadFileContents(const std::string& path, std::string& text);

// Bundles.
// The installed application bundle with the identifier (never one in a trash folder).
bool GetApplicationPathForBundleId(const std::string& bundleId, std::string& path);
// <bundle>/Contents/MacOS/<CFBundleExecutable of Contents/Info.plist>, when it exists.
bool GetBundleExecutablePath(const std::string& bundlePath, std::string& path);
// CFBundleShortVersionString of <bundle>/Contents/Info.plist.
bool GetBundleShortVersion(std::string bundlePath, std::string& version);
// The CFBundleVersion of the property list a library carries: the "__info_plist"
// section of a 64-bit Mach-O (thin or universal) or of an ELF file. Parts of
// the version the text lacks keep their values. A malformed file gives false.
bool GetDynamicLibraryVersion(const std::string& path, std::array<int64_t, 5>& version,
                              nelvo::Logger* logger);
// The same, reading the first slice of a universal file.
bool GetUniversalDynamicLibraryVersion(const std::string& path, std::array<int64_t, 5>& version,
                                       nelvo::Logger* logger);

// Changes.
bool CreateDirectory(const std::string& path, bool setPermissions, nelvo::Logger* logger);
// Makes the folder and every missing one above it, each through its parent's
// descriptor. With `setPermissions`, new folders get 0775 and the owner of the
// nearest existing folder (unless that is a link). True when it exists already;
// on failure errno tells why.
bool CreateDirectoryRecursive(const std::string& path, nelvo::Logger* logger, bool setPermissions);
bool RenamePath(const std::string& from, const std::string& to, nelvo::Logger* logger);
// True when nothing is there (links followed); otherwise removes the file, link
// or empty folder.
bool DeleteFile(const std::string& path);
// Removes the folder (and, when recursive, everything in it) without ever
// following a link inside it; a link or file at the path is removed itself.
bool DeleteDirectory(const std::string& path, bool recursive, nelvo::Logger* logger,
                     bool logSuccess, bool refuseSpecialPaths);
// Copies a file, link or folder tree to a destination that must not exist
// (with `replace`, an existing destination file is deleted first). Links are
// copied as links; modes, owners, times and extended attributes are kept.
bool CopyFile(const std::string& source, const std::string& destination, bool replace,
              nelvo::Logger* logger);
// Copies the folder's contents into the destination (made when missing),
// merging with what is there and replacing files and links of the same name.
bool CopyDirectoryWithDitto(const std::string& source, const std::string& destination);

// Disk images.
// Attaches the image at the mount point (newlyMounted 1), or finds where it is
// attached already (newlyMounted 0).
bool MountDiskImage(const std::string& imagePath, const std::string& mountPoint,
                    std::string& mountedPath, uint8_t& newlyMounted, nelvo::Logger* logger);
bool UnmountDiskImage(const std::string& mountPoint, nelvo::Logger* logger);

}  // namespace FileUtils

// Writes `content` as the whole file atomically (a new file moved into place,
// so a link at the path is replaced, never written through). Unless
// `skipLinkCheck`, a linked folder above the path refuses the write. With an
// `owner` (uid, gid) the file is made for that user: 0600, and with a root
// process handed to the owner before it is moved into place; a failed
// hand-over fails the write.
bool CreateFileWithContentAtPath(const std::string& path, const std::string& content,
                                 bool skipLinkCheck,
                                 std::optional<std::pair<uid_t, gid_t>> owner = std::nullopt);

}  // namespace NelvoUtils
