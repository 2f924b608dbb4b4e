/*
 * Answers questions about paths on disk and reads text files as UTF-8. The simple queries wrap one
 * stat or lstat call, and that choice decides whether a symbolic link or its target is described.
 * The checks for special paths and for links build on these queries, while the listings join the
 * relative entries of FileTree::List to the folder asked for. Reading text tries UTF-8 first, then
 * UTF-16 by its byte-order mark, then ISO-8859-1. Results go to reference parameters, and the
 * return value tells whether there is an answer.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "nelvoutils/file_tree.h"
#include "nelvoutils/file_utils.h"
#include "nelvoutils/known_folders.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/nelvo_log.h"
#include "platform/file_io.h"
#include "platform/host_root.h"
#include "platform/volumes.h"

namespace NelvoUtils::FileUtils {
namespace {

// The system's own folders, compared whole and byte for byte.
constexpr std::array<const char*, 23> kSystemPaths = {
    "/Applications", "/Library", "/Library/Application Support", "/Library/Preferences", "/System",
    "/Users", "/usr", "/var", "/bin", "/sbin", "/etc", "/private", "/usr/local",
    // Their Linux counterparts.
    "/home", "/root", "/boot", "/dev", "/proc", "/sys", "/run", "/lib", "/lib64", "/usr/lib"};

bool IsSystemPath(const std::string& path) {
  for (const char* system : kSystemPaths) {
    if (path == system)
      return true;
  }
  // The standard folders under the (movable) system root.
  for (const char* folder : {"/opt", "/var/lib", "/srv"}) {
    if (path == platform::UnderRoot(folder))
      return true;
  }
  return false;
}

// Walks the bytes one sequence at a time: the lead byte gives the length and the top bits of the
// code point, and each following byte adds six more. Empty input is valid.
bool IsValidUtf8(const std::string& bytes) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(bytes[i]);
    size_t length;
    uint32_t point;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      length = 2;
      point = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      length = 3;
      point = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      length = 4;
      point = c & 0x07;
    } else {
      return false;
    }
    // Compared as a remainder so that a sequence cut off by the end of the input is refused before
    // its missing bytes are read.
    if (n - i < length)
      return false;
    for (size_t k = 1; k < length; ++k) {
      const unsigned char next = static_cast<unsigned char>(bytes[i + k]);
      if ((next & 0xC0) != 0x80)
        return false;
      point = (point << 6) | (next & 0x3F);
    }
    // The smallest code point that needs each length, indexed by length. It refuses overlong
    // forms: 0xC0 0x80 decodes to 0, below the 0x80 that two bytes must reach. Surrogates and
    // values past 0x10FFFF are refused too.
    const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (point < least[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF))
      return false;
    i += length;
  }
  return true;
}

// Expects a code point of at most 0x10FFFF that is no surrogate, since neither is checked here;
// DecodeUtf16 and the single-byte fallback of ReadFileContents both keep to that.
void AppendUtf8(std::string& out, uint32_t point) {
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xC0 | (point >> 6));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    out += static_cast<char>(0xE0 | (point >> 12));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (point >> 18));
    out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
}

// UTF-16 after its byte-order mark; false for a broken surrogate pair.
bool DecodeUtf16(const std::string& bytes, bool bigEndian, std::string& out) {
  if (bytes.size() % 2 != 0)
    return false;
  auto unit = [&](size_t at) {
    const auto hi = static_cast<unsigned char>(bytes[bigEndian ? at : at + 1]);
    const auto lo = static_cast<unsigned char>(bytes[bigEndian ? at + 1 : at]);
    return static_cast<uint32_t>(hi << 8 | lo);
  };
  // Starts at 2 to pass over the byte-order mark, which the caller has already matched.
  for (size_t at = 2; at < bytes.size(); at += 2) {
    uint32_t point = unit(at);
    if (point >= 0xD800 && point <= 0xDBFF) {
      if (at + 3 >= bytes.size())
        return false;
      uint32_t low = unit(at + 2);
      if (low < 0xDC00 || low > 0xDFFF)
        return false;
      // Each half carries ten bits: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The
      // extra step of at then passes over the low half, which would otherwise be refused as
      // unpaired.
      point = 0x10000 + ((point - 0xD800) << 10) + (low - 0xDC00);
      at += 2;
    } else if (point >= 0xDC00 && point <= 0xDFFF) {
      return false;
    }
    AppendUtf8(out, point);
  }
  return true;
}

}  // namespace

// Follows links, so a link whose target is gone counts as missing.
bool PathExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

bool PathExistsIsDirectory(const std::string& path, bool& isDirectory) {
  struct stat st {};
  bool exists = stat(path.c_str(), &st) == 0;
  isDirectory = exists && S_ISDIR(st.st_mode);
  return exists;
}

bool IsSymbolicLink(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Measures the item itself: for a symbolic link this is the size of the link, not of its target.
// The size is 0 on failure.
bool GetFileSize(const std::string& path, uint64_t& size) {
  size = 0;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0)
    return false;
  size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool GetPosixPermissions(const std::string& path, std::string& permissions) {
  struct stat st {};
  if (path.empty() || lstat(path.c_str(), &st) != 0)
    return false;
  permissions = std::to_string(st.st_mode & 07777);
  return true;
}

// When the platform has no answer, caseSensitive keeps the caller's value, so it may be used only
// after a true return.
bool IsVolumeCaseSensitive(const std::string& path, bool& caseSensitive) {
  std::optional<bool> answer = platform::IsVolumeCaseSensitive(path);
  if (!answer)
    return false;
  caseSensitive = *answer;
  return true;
}

bool GetMountPoint(const std::string& path, std::string& mountPoint) {
  std::optional<std::string> found = platform::MountPointOf(path);
  if (!found)
    return false;
  mountPoint = std::move(*found);
  return true;
}

bool IsVolumeRoot(const std::string& path) {
  std::string mountPoint;
  return GetMountPoint(path, mountPoint) && mountPoint == path;
}

// The first match names the kind, so a system folder that is also a mount point is logged as a
// volume root. The home folder is looked up only when the other two tests fail.
bool IsSpecialPath(const std::string& path, nelvo::Logger* logger) {
  const char* kind = nullptr;
  std::string home;
  if (IsVolumeRoot(path))
    kind = "Volume Root";
  else if (IsSystemPath(path))
    kind = "System path";
  else if (GetKnownFolderPath(KnownFolder::kHome, home) && path == home)
    kind = "User home folder";
  if (!kind)
    return false;
  nelvo::UtilityLog(logger, nelvo::kLogWarn, "FileUtils", "Path %s is a special path: %s",
                    path.c_str(), kind);
  return true;
}

// The item is tested before its parents, so its own link status wins over theirs.
int32_t CheckPathForLinks(const std::string& path, bool includeParents, bool includeHardLinks) {
  if (IsSymbolicLink(path))
    return kPathIsSymbolicLink;
  struct stat st {};
  if (includeHardLinks && lstat(path.c_str(), &st) == 0 && st.st_nlink >= 2)
    return kPathHasHardLinks;
  if (!includeParents)
    return kPathSafe;
  std::string previous = path;
  for (;;) {
    std::string parent = previous;
    // The walk for "/a/b" examines "/a" and "/", then ends because the parent of "/" is "/" again;
    // a relative path ends at "." the same way. It also ends at "/var" without examining it, as on
    // macOS that folder is itself a link and would flag everything below it.
    if (!RemoveLastPathComponent(parent) || parent == previous || parent == "/var")
      return kPathSafe;
    if (IsSymbolicLink(parent))
      return kParentIsSymbolicLink;
    previous = parent;
  }
}

// Appends to files without clearing it, so one vector can gather several folders.
bool GetFilesInDirectory(const std::string& folder, std::vector<std::string>& files,
                         bool recursive) {
  for (const FileTree::Entry& entry : FileTree::List(folder, recursive)) {
    std::string full = folder;
    AppendPathComponent(full, entry.relative);
    files.push_back(std::move(full));
  }
  return true;
}

bool GetFilesWithExtension(const std::string& folder, const std::string& extension,
                           std::vector<std::string>& files, bool recursive) {
  // "txt" and ".txt" both become ".txt", so the dot must be present in a match and "mytxt" is not
  // taken.
  const std::string suffix =
      !extension.empty() && extension[0] == '.' ? extension : "." + extension;
  for (const FileTree::Entry& entry : FileTree::List(folder, recursive)) {
    const std::string& relative = entry.relative;
    // The strict size test keeps the subtraction below from wrapping and leaves out an entry that
    // is nothing but the suffix.
    if (relative.size() > suffix.size() &&
        relative.compare(relative.size() - suffix.size(), suffix.size(), suffix) == 0) {
      std::string full = folder;
      AppendPathComponent(full, relative);
      files.push_back(std::move(full));
    }
  }
  return true;
}

// Sets text only on success. A directory or a missing path fails before anything is read.
bool ReadFileContents(const std::string& path, std::string& text) {
  bool isDirectory = false;
  if (!PathExistsIsDirectory(path, isDirectory) || isDirectory)
    return false;
  std::optional<std::string> read = platform::ReadWholeFile(path);
  if (!read)
    return false;
  std::string bytes = std::move(*read);
  if (IsValidUtf8(bytes)) {
    text = std::move(bytes);
    return true;
  }
  std::string decoded;
  // Neither 0xFF nor 0xFE occurs in valid UTF-8, so text with a UTF-16 mark cannot have been
  // accepted above.
  if (bytes.size() >= 2 && (static_cast<unsigned char>(bytes[0]) == 0xFF ||
                            static_cast<unsigned char>(bytes[0]) == 0xFE)) {
    const bool bigEndian = static_cast<unsigned char>(bytes[0]) == 0xFE &&
                           static_cast<unsigned char>(bytes[1]) == 0xFF;
    const bool littleEndian = static_cast<unsigned char>(bytes[0]) == 0xFF &&
                              static_cast<unsigned char>(bytes[1]) == 0xFE;
    if (bigEndian || littleEndian) {
      // Once a mark is found, an odd length or broken pair fails the read instead of falling
      // through to ISO-8859-1. The partial output stays in decoded.
      if (!DecodeUtf16(bytes, bigEndian, decoded))
        return false;
      text = std::move(decoded);
      return true;
    }
  }
  // Every byte is a character of ISO-8859-1.
  for (char c : bytes)
    AppendUtf8(decoded, static_cast<unsigned char>(c));
  // This last resort accepts any bytes; 0xE9, for example, has become 0xC3 0xA9.
  text = std::move(decoded);
  return true;
}

}  // namespace NelvoUtils::FileUtils
