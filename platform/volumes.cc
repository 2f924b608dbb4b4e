/*
 * Finds the mount that holds a path by matching its resolved form against the mountinfo table, and
 * asks the file system about case folding and the immutable flag. MountPointOf goes through
 * MountHolding, which reads the table anew at each call, so mount changes between calls are seen.
 * The test settings are shared by the whole process: g_mutex guards the table path and the case
 * answers, and the acceptance flag is atomic.
 */
#include "platform/volumes.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "platform/unique_fd.h"

namespace platform {
namespace {

std::mutex g_mutex;
std::string g_tablePath;
std::atomic<bool> g_caseSensitiveAccepted{true};
// An entry holding none means a volume that cannot be asked; a missing entry means that the real
// volume is asked.
std::map<std::string, std::optional<bool>> g_caseAnswers;  // under g_mutex

// Returns a copy, so the table is read without holding the lock.
std::string TablePath() {
  std::lock_guard lock(g_mutex);
  return g_tablePath.empty() ? "/proc/self/mountinfo" : g_tablePath;
}

// mountinfo writes space, tab, newline and backslash as three octal digits.
std::string Unescape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // The first digit stops at 3 because \377 is 255, the largest value of a byte. A backslash
    // without three such digits is kept as it is.
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' && text[i + 1] <= '3' &&
        text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
      // "\040" gives 0 * 64 + 4 * 8 + 0 = 32, a space.
      out.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                      (text[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

bool HasOption(const std::string& options, const std::string& option) {
  std::istringstream in(options);
  for (std::string item; std::getline(in, item, ',');) {
    // Whole items are compared, so "ro" is not found in "errors=remount-ro".
    if (item == option)
      return true;
  }
  return false;
}

// "36 35 98:0 /root /mnt/point rw,noatime shared:1 - ext4 /dev/sda1 rw"
std::optional<MountEntry> ParseLine(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> fields;
  for (std::string field; in >> field;)
    fields.push_back(field);
  if (fields.size() < 7)
    return std::nullopt;
  // Fields 0 to 5 are fixed and any number of optional ones may follow, so the separator is
  // searched from 6. In the line above, "shared:1" is field 6, "-" field 7, the type field 8 and
  // the source field 9.
  size_t dash = 6;
  while (dash < fields.size() && fields[dash] != "-")
    ++dash;
  if (dash + 2 >= fields.size())
    return std::nullopt;
  MountEntry entry;
  entry.root = Unescape(fields[3]);
  entry.mountPoint = Unescape(fields[4]);
  entry.fsType = Unescape(fields[dash + 1]);
  entry.source = Unescape(fields[dash + 2]);
  entry.readOnly =
      HasOption(fields[5], "ro") || (dash + 3 < fields.size() && HasOption(fields[dash + 3], "ro"));
  if (entry.mountPoint.empty() || entry.mountPoint[0] != '/')
    return std::nullopt;
  return entry;
}

bool IsUnder(const std::string& path, const std::string& mountPoint) {
  // The root needs its own case: for "/home" the check below would look for a "/" at position 1
  // and find "h".
  if (mountPoint == "/")
    return true;
  // The character after the prefix must be a "/", so "/volume" is not under "/vol".
  return path.compare(0, mountPoint.size(), mountPoint) == 0 &&
         (path.size() == mountPoint.size() || path[mountPoint.size()] == '/');
}

std::string Parent(const std::string& path) {
  std::string text = path;
  while (text.size() > 1 && text.back() == '/')
    text.pop_back();
  size_t slash = text.rfind('/');
  if (slash == std::string::npos || slash == 0)
    return "/";
  return text.substr(0, slash);
}

// The nearest existing ancestor of `path` (itself included), links resolved.
std::optional<std::string> ResolveNearestExisting(std::string path) {
  for (;;) {
    // realpath allocates its result with malloc, hence free as the deleter.
    std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
    if (resolved)
      return std::string(resolved.get());
    // Only a missing or over-long name is worth trying one level up; another error, such as denied
    // access, ends the search. The test for "/" keeps the loop finite, since Parent("/") is "/"
    // again.
    if ((errno != ENOENT && errno != ENAMETOOLONG) || path == "/")
      return std::nullopt;
    path = Parent(path);
  }
}

// Magic numbers of the volumes that fold case.
constexpr unsigned long kMsdosMagic = 0x4d44;
constexpr unsigned long kExfatMagic = 0x2011BAB0;
constexpr unsigned long kNtfsMagic = 0x5346544e;
constexpr unsigned long kNtfs3Magic = 0x7366746e;

}  // namespace

bool IsWholeBlockDeviceMount(const MountEntry& entry) {
  return entry.root == "/" && entry.source.rfind("/dev/", 0) == 0;
}

std::optional<std::vector<MountEntry>> ReadMountTable() {
  return ReadMountTable(TablePath());
}

std::optional<std::vector<MountEntry>> ReadMountTable(const std::string& path) {
  std::ifstream in(path);
  if (!in)
    return std::nullopt;
  std::vector<MountEntry> entries;
  for (std::string line; std::getline(in, line);) {
    if (auto entry = ParseLine(line))
      entries.push_back(std::move(*entry));
  }
  // getline also stops at the normal end of the file; only bad() tells a read error, after which
  // the table would be cut short.
  if (in.bad())
    return std::nullopt;
  return entries;
}

void SetMountTablePathForTesting(std::string path) {
  std::lock_guard lock(g_mutex);
  g_tablePath = std::move(path);
}

std::optional<MountEntry> MountHolding(const std::string& path) {
  if (path.empty() || path[0] != '/')
    return std::nullopt;
  std::optional<std::string> resolved = ResolveNearestExisting(path);
  if (!resolved)
    return std::nullopt;
  std::optional<std::vector<MountEntry>> table = ReadMountTable();
  if (!table)
    return std::nullopt;
  std::optional<MountEntry> best;
  // Later entries are mounted over earlier ones at the same point.
  for (const MountEntry& entry : *table) {
    // Two matching mount points of equal length are the same path, so with ">" the covered mount
    // would be returned instead of the one on top.
    if (IsUnder(*resolved, entry.mountPoint) &&
        (!best || entry.mountPoint.size() >= best->mountPoint.size())) {
      best = entry;
    }
  }
  return best;
}

std::optional<std::string> MountPointOf(const std::string& path) {
  std::optional<MountEntry> entry = MountHolding(path);
  if (!entry)
    return std::nullopt;
  return entry->mountPoint;
}

std::optional<bool> IsVolumeCaseSensitive(const std::string& path) {
  {
    std::lock_guard lock(g_mutex);
    // The lookup uses the text as given, so "/a" and "/a/" are different keys.
    auto answer = g_caseAnswers.find(path);
    if (answer != g_caseAnswers.end())
      return answer->second;
  }
  // O_DIRECTORY makes a plain file fail here, which gives none.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid())
    return std::nullopt;
  struct statfs volume {};
  if (fstatfs(fd.get(), &volume) != 0)
    return std::nullopt;
  switch (static_cast<unsigned long>(volume.f_type)) {
    case kMsdosMagic:
    case kExfatMagic:
    case kNtfsMagic:
    case kNtfs3Magic:
      return false;
    default:
      break;
  }
  // ext4 and f2fs fold case per folder; a volume that knows no such flag fails
  // the request, which leaves it case-sensitive.
  int flags = 0;
  if (ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0)
    return false;
  return true;
}

std::optional<bool> IsImmutable(const std::string& path) {
  // O_NONBLOCK keeps a FIFO without a writer from blocking the open, and O_NOFOLLOW makes a link
  // as the last component give none instead of its target's flag.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid())
    return std::nullopt;
  int flags = 0;
  // Here a failed request means unknown, whereas IsVolumeCaseSensitive takes it for a volume
  // without case folding.
  if (ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0)
    return std::nullopt;
  return (flags & FS_IMMUTABLE_FL) != 0;
}

bool CaseSensitiveVolumesAccepted() {
  return g_caseSensitiveAccepted.load();
}

void SetCaseSensitiveVolumesAcceptedForTesting(bool accepted) {
  g_caseSensitiveAccepted.store(accepted);
}

void SetVolumeCaseSensitivityForTesting(const std::string& path, std::optional<bool> answer) {
  std::lock_guard lock(g_mutex);
  g_caseAnswers[path] = answer;
}

void ClearVolumeCaseSensitivityOverrides() {
  std::lock_guard lock(g_mutex);
  g_caseAnswers.clear();
}

}  // namespace platform
