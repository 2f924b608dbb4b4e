#include "signin/controller/user_profile.h"

#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"

void UserProfile::initSignInConfig(const std::string& environment) {
  InstallerLog(nelvo::kLogWarn, "UserProfile", "initSignInConfig(%s): not available",
               environment.c_str());
}

int32_t UserProfile::getNetworkState(bool forceHealthCheck) {
  InstallerLog(nelvo::kLogWarn, "UserProfile", "getNetworkState(%d): not available",
               forceHealthCheck);
  return 3;
}

std::string UserProfile::getBearerToken() {
  InstallerLog(nelvo::kLogWarn, "UserProfile", "getBearerToken: not available");
  return "";
}
