/*
 * Builds the client's configuration from the caller's values, filling gaps from the deployment
 * settings. The constructor settles the redirect address, endpoints and credentials, then derives
 * the hosts, ingest URL and user agent from them. `Init` wraps it so that a failure gives null
 * instead of an exception.
 */
#include "signin/foundation/kvl_app_config.h"

#include <utility>

#include "signin/foundation/kvl_deployment_settings.h"
#include "signin/foundation/secure_clock.h"

namespace talvo::kvl::internal {

KvlAppConfig::KvlAppConfig(const std::string& clientId, const std::string& clientSecret,
                           const std::string& scope, const std::string& appId,
                           const std::string& appVersion, const std::string& appProfileScope,
                           const std::string& runMode, const std::string& libraryVersion,
                           const std::string& platform, const std::string& osVersion,
                           KvlEnvironment environment,
                           std::unique_ptr<TalvoEndpointConfig> endpointConfig,
                           const std::string& redirectUri)
    : clientId_(clientId),
      clientSecret_(clientSecret),
      scope_(scope),
      appId_(appId),
      appVersion_(appVersion),
      appProfileScope_(appProfileScope),
      runMode_(runMode),
      libraryVersion_(libraryVersion),
      platform_(platform),
      osVersion_(osVersion),
      environment_(environment) {
  // One copy serves the whole constructor; settings installed later do not reach an object already
  // built.
  const KvlDeploymentSettings settings = GetKvlDeploymentSettings();
  // The five environments get the same defaults, so the `at` lookups below find an entry for each
  // of them.
  for (KvlEnvironment each : {kKvlEnvironmentDevelopment, kKvlEnvironmentQa, kKvlEnvironmentStage,
                              kKvlEnvironmentPreProduction, kKvlEnvironmentProduction}) {
    defaultClientIds_[each] = settings.defaultClientId;
    defaultClientSecrets_[each] = settings.defaultClientSecret;
    defaultScopes_[each] = settings.defaultScope;
  }
  redirectUri_ = redirectUri.empty() ? settings.redirectUri : redirectUri;

  // A configuration passed in wins over the one `environment_` would select. The parameter is
  // moved from here, so the code below reads the member.
  endpointConfig_ = endpointConfig ? std::move(endpointConfig)
                                   : std::make_unique<TalvoEndpointConfig>(environment_);

  // The three are replaced together, never mixed: an id and a scope given with an empty secret are
  // both dropped for the defaults.
  if (clientId_.empty() || clientSecret_.empty() || scope_.empty()) {
    clientId_ = defaultClientIds_.at(environment_);
    clientSecret_ = defaultClientSecrets_.at(environment_);
    scope_ = defaultScopes_.at(environment_);
  }

  // Needs `endpointConfig_`, which is set by now in either case.
  workflowServiceHost_ = endpointConfig_->GetWorkflowServiceHost();
  qisHost_ = endpointConfig_->GetQisHost();
  ingestUrl_ = endpointConfig_->GetIngestUrl();

  std::string timestamp;
  SecureClock::GetLocalTimestamp(timestamp);
  // Put together once, so the timestamp is that of construction, not of a request. Platform "MAC"
  // and system "12.6.1" give "(MAC/12.6.1)" after the library version.
  userAgent_ = "KVL Client/" + libraryVersion_ + " (" + platform_ + "/" + osVersion_ + ") [" +
               timestamp + "]";
}

// `endpointConfig` is taken by value, so the caller has given it up even when null comes back.
std::unique_ptr<KvlAppConfig> KvlAppConfig::Init(
    const std::string& clientId, const std::string& clientSecret, const std::string& scope,
    const std::string& appId, const std::string& appVersion, const std::string& appProfileScope,
    const std::string& runMode, const std::string& libraryVersion, const std::string& platform,
    const std::string& osVersion, KvlEnvironment environment,
    std::unique_ptr<TalvoEndpointConfig> endpointConfig, const std::string& redirectUri) noexcept {
  // The function is noexcept, so an exception that got past this block would end the process.
  try {
    return std::make_unique<KvlAppConfig>(
        clientId, clientSecret, scope, appId, appVersion, appProfileScope, runMode, libraryVersion,
        platform, osVersion, environment, std::move(endpointConfig), redirectUri);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace talvo::kvl::internal
