/*
 * Reads the permission bits of the temporary folder under the machine-wide prefix; the other
 * functions log a warning and return a fixed answer. The read first gets the known folder's path
 * and then its permissions, and a failure of either step logs its own error and returns false.
 */
#include "ui/helpers/kep_utils.h"

#include "installer_log/installer_log.h"
#include "nelvoutils/file_utils.h"
#include "nelvoutils/known_folders.h"
#include "nelvoutils/log_levels.h"
#include "platform/machine_names.h"

namespace KEPUtils {

namespace {
constexpr const char* kClass = "KEPUtils";

void NotAvailable(const char* operation) {
  InstallerLog(nelvo::kLogWarn, kClass, "%s: not available", operation);
}
}  // namespace

bool isTmpAccessible() {
  NotAvailable("isTmpAccessible");
  return true;
}

bool openActivityMonitor() {
  NotAvailable("openActivityMonitor");
  return false;
}

bool getTmpDirectoryPermission(std::string&) {
  NotAvailable("getTmpDirectoryPermission");
  return false;
}

bool getPrivateTmpDirectoryPermission(std::string& permission) {
  std::string temporary;
  if (!NelvoUtils::GetKnownFolderPath(NelvoUtils::KnownFolder::kTemporary, temporary)) {
    InstallerLog(nelvo::kLogError, kClass,
                 "Inside getPrivateTmpDirectoryPermission. Error in fetching privateTmp path");
    return false;
  }
  // The prefix must be applied before the read; it is what lets a test substitute its own folder.
  const std::string folder = platform::MachineWideName(temporary);
  if (!NelvoUtils::FileUtils::GetPosixPermissions(folder, permission)) {
    InstallerLog(
        nelvo::kLogError, kClass,
        "Inside getPrivateTmpDirectoryPermission. Error in fetching privateTmp permission");
    return false;
  }
  // The wording is fixed: it says /private/tmp whichever folder was read.
  InstallerLog(nelvo::kLogInfo, kClass,
               "Inside getPrivateTmpDirectoryPermission. Permission of /private/tmp is %s",
               permission.c_str());
  return true;
}

}  // namespace KEPUtils
