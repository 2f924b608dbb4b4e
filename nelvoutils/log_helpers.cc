/*
 * Supplies a file log target with time texts, path edits, folder lookups and checked file copies,
 * mostly as thin calls into the platform and NelvoUtils layers. Folder creation picks its route by
 * whether the path lies in the folder owner's home. A copy by path only opens the source and
 * passes the descriptor on, so both copy forms share one set of checks. The code keeps no state of
 * its own between calls.
 */
#include "nelvoutils/log_helpers.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <optional>

#include "nelvoutils/file_utils.h"
#include "nelvoutils/known_folders.h"
#include "nelvoutils/login_user_section.h"
#include "nelvoutils/os_utils.h"
#include "platform/file_io.h"
#include "platform/local_time.h"
#include "platform/path_text.h"
#include "platform/privileges.h"
#include "platform/unique_fd.h"
#include "platform/user_folders.h"

namespace nelvo {
namespace {

using platform::UniqueFd;

constexpr NelvoUtils::KnownFolderId kHome = NelvoUtils::KnownFolder::kHome;
constexpr NelvoUtils::KnownFolderId kHomeByName = NelvoUtils::KnownFolder::kHomeByName;
constexpr NelvoUtils::KnownFolderId kUserLogs = NelvoUtils::KnownFolder::kUserLogs;
constexpr size_t kChunk = 4096;

// The result is built in a local and moved out last, so a failed conversion or an empty formatting
// result leaves `text` as it was. The offset is added before the conversion to local time: -86400
// reads the clock 24 hours back.
bool FormatNow(const char* pattern, time_t offsetSeconds, std::string& text) {
  struct tm fields {};
  if (!platform::ToLocalTime(time(nullptr) + offsetSeconds, fields))
    return false;
  std::string formatted = platform::FormatTimeC(pattern, fields);
  if (formatted.empty())
    return false;
  text = std::move(formatted);
  return true;
}

// The slash is part of the comparison, so a sibling that shares the prefix stays outside: for the
// base "/home/al" the first 9 characters must be "/home/al/", which "/home/alma" fails. The folder
// itself counts as inside.
bool IsInside(const std::string& path, const std::string& folder) {
  const std::string base = platform::StandardizedPath(folder);
  const std::string target = platform::StandardizedPath(path);
  return target == base || target.compare(0, base.size() + 1, base + "/") == 0;
}

// A link at the destination goes (never its target); a linked folder above
// or a second hard link refuses the copy.
bool ClearDestination(const std::string& destination) {
  switch (NelvoUtils::FileUtils::CheckPathForLinks(destination, true, true)) {
    case NelvoUtils::FileUtils::kPathSafe:
      return true;
    case NelvoUtils::FileUtils::kPathIsSymbolicLink:
      // ENOENT means the link is already gone, which leaves the name free just as the unlink
      // would.
      return unlink(destination.c_str()) == 0 || errno == ENOENT;
    default:
      return false;
  }
}

}  // namespace

bool GetCurrentTimeOfDay(struct timeval& time) {
  return gettimeofday(&time, nullptr) == 0;
}

bool GetDateString(std::string& text, int dayOffset) {
  return FormatNow("%Y-%m-%d", static_cast<time_t>(dayOffset) * 86400, text);
}

bool GetDateTimeString(std::string& text) {
  return FormatNow("%Y-%m-%d %H-%M-%S", 0, text);
}

// Works on a copy of the list because vsnprintf uses up the one it reads; the caller still has to
// end its own. A cut message returns its full length, so the result can exceed what the buffer
// holds.
int FormatLogMessage(char* buffer, size_t size, const char* format, va_list* args) {
  if (args == nullptr || buffer == nullptr || size < 2 || format == nullptr)
    return 0;
  va_list copy;
  va_copy(copy, *args);
  const int result = std::vsnprintf(buffer, size - 1, format, copy);
  va_end(copy);
  return result;
}

bool GetConsoleUserHome(std::string& path) {
  SwitchToLoginUserCriticalSection section;
  return NelvoUtils::GetKnownFolderPath(kHome, path);
}

// The home text is only a precondition: when that lookup fails the log folder is not asked for.
// The second lookup runs after the guard inside GetConsoleUserHome has ended.
bool GetConsoleUserLogsFolder(std::string& path) {
  std::string home;
  if (!GetConsoleUserHome(home))
    return false;
  return NelvoUtils::GetKnownFolderPath(kUserLogs, path);
}

bool GetUserLogsFolderByName(std::string& path) {
  std::string home;
  if (!NelvoUtils::GetKnownFolderPath(kHomeByName, home))
    return false;
  return NelvoUtils::GetKnownFolderPath(kUserLogs, path);
}

bool CreateLogFolder(const std::string& folder) {
  if (folder.empty())
    return false;
  std::optional<platform::UserAccount> owner = platform::FolderOwner();
  if (owner && !owner->home.empty() && IsInside(folder, owner->home))
    return platform::MakeFoldersInHome(*owner, folder, 0700);
  // Success from the creation call is not enough here; the path must also test as a folder.
  return NelvoUtils::FileUtils::CreateDirectoryRecursive(folder, nullptr, false) &&
         IsFolderAtPath(folder);
}

bool ReplacePathExtension(std::string& path, const std::string& extension) {
  return platform::ChangePathExtension(path, extension);
}

bool AppendPathExtension(std::string& path, const std::string& extension) {
  return platform::AppendPathExtension(path, extension);
}

bool DeletePathExtension(std::string& path) {
  return platform::StripPathExtension(path);
}

bool AppendPathComponentString(std::string& path, const std::string& component) {
  return platform::AppendPathComponent(path, component);
}

bool DeleteLastPathComponent(std::string& path) {
  return platform::StripLastPathComponent(path);
}

bool GetPathExtension(const std::string& path, std::string& extension) {
  return platform::GetPathExtension(path, extension);
}

bool GetLastPathComponent(const std::string& path, std::string& name) {
  return platform::GetBaseName(path, name);
}

bool IsBareFileName(const std::string& name) {
  return platform::IsBareFileName(name);
}

bool IsRegularFileAtPath(const std::string& path) {
  bool folder = false;
  return NelvoUtils::FileUtils::PathExistsIsDirectory(path, folder) && !folder;
}

bool IsFolderAtPath(const std::string& path) {
  bool folder = false;
  return NelvoUtils::FileUtils::PathExistsIsDirectory(path, folder) && folder;
}

bool CreateFolderWithParents(const std::string& path) {
  return NelvoUtils::FileUtils::CreateDirectoryRecursive(path, nullptr, false);
}

bool GetFileSizeAtPath(const std::string& path, int64_t& size) {
  uint64_t bytes = 0;
  if (!NelvoUtils::FileUtils::GetFileSize(path, bytes))
    return false;
  size = static_cast<int64_t>(bytes);
  return true;
}

bool GetOSVersionNumbers(int& major, int& minor, int& patch) {
  OSVersion version;
  GetCurrentOSVersion(version);
  major = static_cast<int>(version.major);
  minor = static_cast<int>(version.minor);
  patch = static_cast<int>(version.patch);
  return true;
}

bool CopyFileContents(const std::string& source, const std::string& destination,
                      bool skipLinkCheck) {
  // Non-blocking, so a FIFO cannot hang the copy before it is refused.
  UniqueFd in(open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  return in.valid() && CopyDescriptorContents(in.get(), destination, skipLinkCheck);
}

// All checks on the two descriptors come before the truncation, so a refused destination keeps its
// content. A failure after it leaves an emptied or partly written destination behind, since
// nothing here removes it.
bool CopyDescriptorContents(int sourceFd, const std::string& destination, bool skipLinkCheck) {
  struct stat from {};
  if (fstat(sourceFd, &from) != 0 || !S_ISREG(from.st_mode))
    return false;
  if (!skipLinkCheck && !ClearDestination(destination))
    return false;
  // O_TRUNC is left out on purpose of order: the file type is tested first. O_NONBLOCK makes
  // opening a FIFO without a reader fail instead of wait.
  const int flags = O_WRONLY | O_NONBLOCK | O_CLOEXEC | (skipLinkCheck ? 0 : O_NOFOLLOW);
  bool created = true;
  // The exclusive attempt shows whether this call made the file. Only when the name is taken does
  // the second open run, without O_CREAT, so it cannot make one.
  UniqueFd out(open(destination.c_str(), flags | O_CREAT | O_EXCL, 0600));
  if (!out.valid() && errno == EEXIST) {
    created = false;
    out.reset(open(destination.c_str(), flags));
  }
  struct stat to {};
  if (!out.valid() || fstat(out.get(), &to) != 0 || !S_ISREG(to.st_mode))
    return false;
  // Only a new file gets mode and owner; an existing one keeps its own. The fchmod is needed
  // because the umask can take bits away from the mode given to open.
  if (created) {
    if (fchmod(out.get(), 0600) != 0)
      return false;
    if (platform::IsAdministrator() && fchown(out.get(), from.st_uid, from.st_gid) != 0)
      return false;
  }
  if (ftruncate(out.get(), 0) != 0)
    return false;

  char buffer[kChunk];
  off_t copied = 0;
  for (;;) {
    // The offset is the count already written, so a read repeated after EINTR starts at the same
    // byte.
    const ssize_t got = pread(sourceFd, buffer, sizeof buffer, copied);
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return false;
    if (got == 0)
      break;
    if (!platform::WriteAll(out.get(), buffer, static_cast<size_t>(got)))
      return false;
    copied += got;
  }
  // A source that grew during the copy passes, one that shrank below its first size fails. The
  // destination must hold exactly the bytes counted.
  if (copied < from.st_size || fstat(out.get(), &to) != 0 || to.st_size != copied)
    return false;
  // Released first, so the descriptor is closed once and an error reported by close reaches the
  // caller.
  return close(out.release()) == 0;
}

}  // namespace nelvo
