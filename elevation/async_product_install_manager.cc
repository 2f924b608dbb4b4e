#include "elevation/async_product_install_manager.h"

#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"

void AsyncProductInstallManager::setProductsFolder(const std::string& folder) {
  InstallerLog(nelvo::kLogWarn, "AsyncProductInstallManager",
               "setProductsFolder(%s): not available", folder.c_str());
}

int32_t AsyncProductInstallManager::parseProductsXml() {
  InstallerLog(nelvo::kLogWarn, "AsyncProductInstallManager", "parseProductsXml: not available");
  return 0;
}

bool AsyncProductInstallManager::isAsyncInstallSupported() {
  InstallerLog(nelvo::kLogWarn, "AsyncProductInstallManager",
               "isAsyncInstallSupported: not available");
  return false;
}

void AsyncProductInstallManager::handleDeploymentEvent(const std::string&) {
  InstallerLog(nelvo::kLogWarn, "AsyncProductInstallManager",
               "handleDeploymentEvent: not available");
}

bool AsyncProductInstallManager::installAsyncProducts() {
  InstallerLog(nelvo::kLogWarn, "AsyncProductInstallManager",
               "installAsyncProducts: not available");
  return false;
}
