#include "elevation/async_product_install_manager.h"

#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"

void AsyncProductInstallManager::setProductsFolder(const std::string& folder) {
  InstallerLog(nelvo::kLogWarn, "AsyncProductInstallManager",
               "setProductsFolder(%s): not available", folder.c_str());
}
