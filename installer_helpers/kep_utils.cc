/*
 * Decides whether the machine's temporary folder is usable by trying to make a folder in it, and
 * compares permission bits only when that fails. The attempt and both permission readers resolve
 * the path through one helper, so a changed machine-wide prefix moves them together. Starting the
 * system monitor is independent of these checks. The only mutable state is the folder name set by
 * tests, guarded by a mutex.
 */
#include "installer_helpers/kep_utils.h"

#include <unistd.h>

#include <mutex>
#include <vector>

#include "installer_log/installer_log.h"
#include "nelvoutils/file_utils.h"
#include "nelvoutils/known_folders.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/process_utils.h"
#include "nelvoutils/string_utils.h"
#include "platform/machine_names.h"
#include "platform/system_monitor.h"

namespace KEPUtils {

namespace {
constexpr const char* kClass = "KEPUtils";

// Linux has no link in front of its temporary folder: both readings are of the
// folder itself, whose standard mode is 1777.
constexpr const char* kStandardPrivateTmpPermission = "1023";
// Compared as decimal text: octal 1777 is 512 + 448 + 56 + 7 = 1023.
constexpr const char* kStandardTmpPermission = "1023";

std::mutex g_nameMutex;
// Empty means that each check gets a new UUID; accessed only under g_nameMutex.
std::string g_folderNameForTesting;

// The temporary folder as this machine's names place it (tests move it with
// the machine-wide prefix).
bool TemporaryFolder(std::string& folder) {
  std::string temporary;
  if (!NelvoUtils::GetKnownFolderPath(NelvoUtils::KnownFolder::kTemporary, temporary) ||
      temporary.empty()) {
    return false;
  }
  folder = platform::MachineWideName(temporary);
  return true;
}

bool NewFolderName(std::string& name) {
  {
    std::lock_guard lock(g_nameMutex);
    if (!g_folderNameForTesting.empty()) {
      name = g_folderNameForTesting;
      return true;
    }
  }
  // The lock is released by now, so generating a UUID never holds up the setter.
  return StringUtils::GenerateUUID(name);
}
}  // namespace

bool isTmpAccessible() {
  std::string name, folder;
  // The order matters: AppendPathComponent extends `folder` in place, so CreateDirectory and rmdir
  // get the new folder's path, not the temporary folder's. A failure at any step falls through to
  // the permission check.
  if (NewFolderName(name) && TemporaryFolder(folder) &&
      NelvoUtils::FileUtils::AppendPathComponent(folder, name) &&
      NelvoUtils::FileUtils::CreateDirectory(folder, false, nullptr)) {
    // The folder only answered the question: asked on every error, a folder
    // left each time would pile up in the machine's temporary folder.
    rmdir(folder.c_str());
    return true;
  }
  std::string privateTmp, tmp;
  // The results can be ignored: when the folder cannot be resolved, the text stays empty and
  // cannot equal "1023".
  getPrivateTmpDirectoryPermission(privateTmp);
  getTmpDirectoryPermission(tmp);
  // An exact match, not a test for enough bits: mode 03777 reads "2047" and is rejected.
  if (privateTmp == kStandardPrivateTmpPermission && tmp == kStandardTmpPermission)
    return true;
  InstallerLog(
      nelvo::kLogInfo, kClass,
      "Inside isTmpAccessible. /tmp(%s) & /private/tmp(%s) are inaccessible on the machine",
      tmp.c_str(), privateTmp.c_str());
  return false;
}

bool openActivityMonitor() {
  const std::vector<std::string> command = platform::SystemMonitorCommand();
  // Element 0 is the program and the rest are its arguments, so the command must never be empty:
  // front() and begin() + 1 need at least one element.
  const std::vector<std::string> arguments(command.begin() + 1, command.end());
  int64_t error = 0, status = 0;
  return ProcessUtils::LaunchProcessDeElevated(command.front(), arguments, error, false, status,
                                               false, nullptr);
}

bool getTmpDirectoryPermission(std::string& permission) {
  std::string folder;
  if (!TemporaryFolder(folder)) {
    InstallerLog(nelvo::kLogError, kClass,
                 "Inside getTmpDirectoryPermission. Error in fetching tmp path");
    return false;
  }
  if (!NelvoUtils::FileUtils::GetPosixPermissions(folder, permission)) {
    InstallerLog(nelvo::kLogError, kClass,
                 "Inside getTmpDirectoryPermission. Error in fetching tmp permission");
    return false;
  }
  InstallerLog(nelvo::kLogInfo, kClass,
               "Inside getTmpDirectoryPermission. Permission of /tmp is %s", permission.c_str());
  return true;
}

bool getPrivateTmpDirectoryPermission(std::string& permission) {
  std::string folder;
  if (!TemporaryFolder(folder)) {
    InstallerLog(nelvo::kLogError, kClass,
                 "Inside getPrivateTmpDirectoryPermission. Error in fetching privateTmp path");
    return false;
  }
  if (!NelvoUtils::FileUtils::GetPosixPermissions(folder, permission)) {
    InstallerLog(
        nelvo::kLogError, kClass,
        "Inside getPrivateTmpDirectoryPermission. Error in fetching privateTmp permission");
    return false;
  }
  InstallerLog(nelvo::kLogInfo, kClass,
               "Inside getPrivateTmpDirectoryPermission. Permission of /private/tmp is %s",
               permission.c_str());
  return true;
}

void SetTmpCheckFolderNameForTesting(std::string name) {
  std::lock_guard lock(g_nameMutex);
  g_folderNameForTesting = std::move(name);
}

}  // namespace KEPUtils
