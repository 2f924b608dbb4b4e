#include "elevation/product_install_manager.h"

#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"

ProductInstallManager::~ProductInstallManager() = default;

void ProductInstallManager::productPerformAction(int32_t action) {
  InstallerLog(nelvo::kLogWarn, "ProductInstallManager", "productPerformAction(%d): not available",
               action);
}
