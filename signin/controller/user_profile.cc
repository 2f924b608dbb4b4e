#include "signin/controller/user_profile.h"

#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"
#include "signin/controller/kvl_wrapper.h"

UserProfile::UserProfile() : kvlWrapper(std::make_unique<KVLWrapper>()) {}

UserProfile::~UserProfile() = default;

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

bool UserProfile::isKvlInitialized() {
  InstallerLog(nelvo::kLogWarn, "UserProfile", "isKvlInitialized: not available");
  return false;
}

bool UserProfile::getProxyCredentials() {
  InstallerLog(nelvo::kLogWarn, "UserProfile", "getProxyCredentials: not available");
  return false;
}

void UserProfile::setProxyCredentials() {
  InstallerLog(nelvo::kLogWarn, "UserProfile", "setProxyCredentials: not available");
}

bool UserProfile::checkIfUserLoggedIn() {
  InstallerLog(nelvo::kLogWarn, "UserProfile", "checkIfUserLoggedIn: not available");
  return false;
}

int32_t UserProfile::storeDeviceTokenAndGetUserProfile(std::string& errorTag) {
  InstallerLog(nelvo::kLogWarn, "UserProfile", "storeDeviceTokenAndGetUserProfile: not available");
  errorTag = "storeDeviceToken-failed";
  return -1;
}

bool UserProfile::isType1Account() {
  InstallerLog(nelvo::kLogWarn, "UserProfile", "isType1Account: not available");
  return false;
}
