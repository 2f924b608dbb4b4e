#include "services/products_data.h"

#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"

ProductsData::~ProductsData() = default;

std::string ProductsData::getSystemRequirementURL() {
  InstallerLog(nelvo::kLogWarn, "ProductsData", "getSystemRequirementURL: not available");
  return "";
}
