#include "services/features_data.h"

#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"

FeaturesData::~FeaturesData() = default;

bool FeaturesData::isLctEnabled() {
  InstallerLog(nelvo::kLogWarn, "FeaturesData", "isLctEnabled: not available");
  return false;
}

bool FeaturesData::isLctErrorCode(const std::string& errorCode) {
  InstallerLog(nelvo::kLogWarn, "FeaturesData", "isLctErrorCode(%s): not available",
               errorCode.c_str());
  return false;
}
