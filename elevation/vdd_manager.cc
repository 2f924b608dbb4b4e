#include "elevation/vdd_manager.h"

#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"

bool VDDManager::launchTVD(bool waitForUiLoad, bool repointInstallHelper, bool launchSilently,
                           bool passProductInfo) {
  InstallerLog(nelvo::kLogWarn, "VDDManager", "launchTVD(%d, %d, %d, %d): not available",
               waitForUiLoad, repointInstallHelper, launchSilently, passProductInfo);
  return false;
}

bool VDDManager::launchTVDAfterInstall() {
  InstallerLog(nelvo::kLogWarn, "VDDManager", "launchTVDAfterInstall: not available");
  return false;
}
