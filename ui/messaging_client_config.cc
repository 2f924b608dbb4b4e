#include "ui/messaging_client_config.h"

#include "api/application_context.h"
#include "nelvoutils/json_utils.h"

MessagingClientConfig::MessagingClientConfig() : config_(Json::objectValue) {
  IApplicationContext* context = IApplicationContext::getInstance();
  IUserProfile* profile = context ? context->getUserProfile() : nullptr;
  // The locale reads language, underscore, region; it may come from the
  // command line, so a shorter one gives what it has.
  const std::string locale = context ? context->locale : std::string();
  config_["appid"] = "VandryInstaller";
  config_["appver"] = kInstallerVersion;
  config_["language"] = locale.substr(0, 2);
  config_["region"] = locale.size() > 3 ? locale.substr(3, 2) : std::string();
  config_["clientId"] = "VandryInstaller_v1_0";
  config_["accessToken"] = profile ? profile->getBearerToken() : std::string();
  config_["cookiesEnabled"] = "true";
  config_["appType"] = "desktop";
  if (context && context->config.isNonProductionEnvironment())
    config_["env"] = "stage";
}

MessagingClientConfig::~MessagingClientConfig() = default;

std::string MessagingClientConfig::toString() const {
  return JsonUtils::WriteCompact(config_);
}
