// Rotation, clean-up and the header of the file log target. Everything here
// runs while the target holds its file's write lock, so nothing here logs.

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "nelvoutils/file_utils.h"
#include "nelvoutils/known_folders.h"
#include "nelvoutils/locale_utils.h"
#include "nelvoutils/log_helpers.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/log_target_default.h"
#include "nelvoutils/os_utils.h"
#include "platform/file_io.h"
#include "platform/safe_path.h"

namespace nelvo {
namespace {

using platform::UniqueFd;

constexpr NelvoUtils::KnownFolderId kUtilitiesFolder =
    NelvoUtils::KnownFolder::kFamilyUtilitiesFolder;
constexpr int kDaysToKeep = 2;
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Deeper trees under a log's name are left alone.
constexpr int kMaxDepth = 16;

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// "rvk.trace" beside the log asks to keep every rotated copy when its first
// bytes are exactly "keeplogs" (so "keeplogs" and a line feed does not count).
bool KeepMarkerPresent(const std::string& folder) {
  UniqueFd fd(open((folder + "/rvk.trace").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid())
    return false;
  char bytes[10] = {};
  size_t got = 0;
  while (got < 9) {
    const ssize_t read = ::read(fd.get(), bytes + got, 9 - got);
    if (read <= 0)
      break;
    got += static_cast<size_t>(read);
  }
  return std::strcmp(bytes, "keeplogs") == 0;
}

struct Cleanup {
  std::vector<std::string> keptPrefixes;
  std::string currentLog;
  std::vector<std::string> kept;

  // Looks at an entry below the log folder (a folder's contents before the
  // folder, so a folder emptied here goes too); links are never entered.
  void visit(int dirFd, const std::string& name, const std::string& relative, int depth) {
    struct stat st {};
    if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
      return;
    const bool folder = S_ISDIR(st.st_mode);
    if (folder && depth < kMaxDepth) {
      UniqueFd sub = platform::OpenFolderBeneath(dirFd, name, false);
      std::optional<std::vector<std::string>> names;
      if (sub.valid())
        names = platform::FolderNames(sub.get());
      for (const std::string& child : names.value_or(std::vector<std::string>{}))
        visit(sub.get(), child, relative + "/" + child, depth + 1);
    }
    const bool keep = relative == currentLog ||
                      std::any_of(keptPrefixes.begin(), keptPrefixes.end(),
                                  [&](const std::string& p) { return relative.starts_with(p); });
    if (keep)
      kept.push_back(relative);
    else
      platform::RemoveBeneath(dirFd, name);
  }
};

}  // namespace

int64_t LogTargetDefault::RotationThreshold(int level) {
  if (level == kLogTrace)
    return 52428800;
  if (level == kLogDebug)
    return 20971520;
  return 10485760;
}

std::string LogTargetDefault::MakeRotatedLogName(const std::string& logPath) {
  std::string name = logPath;
  std::string stamp;
  if (!DeletePathExtension(name) || !GetDateTimeString(stamp))
    return {};
  name += " " + stamp;
  std::string extension;
  if (GetPathExtension(logPath, extension))
    AppendPathExtension(name, extension);
  return name;
}

void LogTargetDefault::buildHeader() {
  header_ = LogHeaderRecord{};
  header_.topBanner = std::string(78, '*');
  header_.bottomBanner = std::string(78, '*');
  std::string bundle;
  std::string version;
  if (NelvoUtils::GetKnownFolderPath(kUtilitiesFolder, bundle) &&
      NelvoUtils::FileUtils::AppendPathComponent(bundle, "TVD/Vandry.app") &&
      NelvoUtils::FileUtils::GetBundleShortVersion(bundle, version)) {
    header_.set("TVD Version: ", version);
  }
  int32_t bitness = 0;
  if (GetCurrentOSBitness(bitness))
    header_.set("Bit: ", std::to_string(bitness));
  std::string locale;
  GetPreferredLocale(locale);
  header_.set("OS Locale: ", locale);
  OSVersion os;
  GetCurrentOSVersion(os);
  std::string osName;
  std::string osVersion;
  GetCurrentOSName(os, osName);
  GetOSVersionStringFromOSVersion(os, osVersion);
  header_.set("OS Name: ", osName);
  header_.set("OS Version: ", osVersion);
}

// The log is copied from the target's own descriptor, the copy checked (every
// write, then its size), and only then is the log emptied: a failed copy
// loses no line, and the log is tried again at the next check. An existing
// rotated copy is never written over.
bool LogTargetDefault::checkRotation() {
  const std::string folder = FolderOf(logPath_);
  const bool keepLogs = KeepMarkerPresent(folder);
  int64_t size = 0;
  struct stat st {};
  if (stream_.valid() && fstat(stream_.get(), &st) == 0)
    size = st.st_size;
  else if (!GetFileSizeAtPath(logPath_, size))
    return false;
  if (size < RotationThreshold(level_))
    return true;

  headerPending_ = true;
  const std::string rotated = MakeRotatedLogName(logPath_);
  struct stat existing {};
  if (stream_.valid() && !rotated.empty() && lstat(rotated.c_str(), &existing) != 0 &&
      errno == ENOENT) {
    if (!CopyDescriptorContents(stream_.get(), rotated, false))
      unlink(rotated.c_str());
    else if (ftruncate(stream_.get(), 0) != 0)
      headerPending_ = false;  // not emptied: the copy and the log both keep the lines
  }
  if (!keepLogs)
    cleanupOldLogs(kDaysToKeep);
  return true;
}

void LogTargetDefault::cleanupOldLogs(int daysToKeep) {
  Cleanup cleanup;
  std::string base;
  std::string extension;
  GetLastPathComponent(logPath_, base);
  GetPathExtension(base, extension);
  DeletePathExtension(base);
  if (base.empty())
    return;
  cleanup.currentLog = base + "." + extension;
  for (int day = 0; day < daysToKeep; ++day) {
    std::string date;
    if (GetDateString(date, -day))
      cleanup.keptPrefixes.push_back(base + " " + date);
  }

  UniqueFd dir(open(FolderOf(logPath_).c_str(), kDirFlags));
  if (!dir.valid())
    return;
  std::optional<std::vector<std::string>> names = platform::FolderNames(dir.get());
  for (const std::string& name : names.value_or(std::vector<std::string>{})) {
    if (name.starts_with(base))
      cleanup.visit(dir.get(), name, name, 0);
  }
  std::sort(cleanup.kept.begin(), cleanup.kept.end());
  const size_t keep = static_cast<size_t>(daysToKeep) + 1;
  for (size_t i = 0; i + keep < cleanup.kept.size(); ++i) {
    if (cleanup.kept[i] != cleanup.currentLog)
      platform::RemoveBeneath(dir.get(), cleanup.kept[i]);
  }
}

}  // namespace nelvo
