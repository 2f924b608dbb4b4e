/*
 * Answers each check with a fixed result after logging a warning: the folder counts as accessible,
 * and both permission reads return false without using their argument.
 */
#include "ui/kep_utils.h"

#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"

namespace KEPUtils {

namespace {
void NotAvailable(const char* operation) {
  InstallerLog(nelvo::kLogWarn, "KEPUtils", "%s: not available", operation);
}
}  // namespace

bool isTmpAccessible() {
  NotAvailable("isTmpAccessible");
  return true;
}

bool getTmpDirectoryPermission(std::string&) {
  NotAvailable("getTmpDirectoryPermission");
  return false;
}

bool getPrivateTmpDirectoryPermission(std::string&) {
  NotAvailable("getPrivateTmpDirectoryPermission");
  return false;
}

}  // namespace KEPUtils
