#include "services/products_data.h"

#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"

ProductsData::~ProductsData() = default;

std::string ProductsData::getSystemRequirementURL() {
  InstallerLog(nelvo::kLogWarn, "ProductsData", "getSystemRequirementURL: not available");
  return "";
}

bool ProductsData::fetchProductsData(const std::string& productCode, bool inThread) {
  InstallerLog(nelvo::kLogWarn, "ProductsData", "fetchProductsData(%s, %d): not available",
               productCode.c_str(), inThread);
  return false;
}

bool ProductsData::hasProductVersions() {
  // As after a failed fetch: nothing says the catalogue is empty.
  InstallerLog(nelvo::kLogWarn, "ProductsData", "hasProductVersions: not available");
  return true;
}

bool ProductsData::isTranslationModeEnabled() {
  InstallerLog(nelvo::kLogWarn, "ProductsData", "isTranslationModeEnabled: not available");
  return false;
}

bool ProductsData::getBundleId(std::string&) {
  InstallerLog(nelvo::kLogWarn, "ProductsData", "getBundleId: not available");
  return false;
}
