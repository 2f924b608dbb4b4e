#pragma once

#include <map>
#include <memory>
#include <string>

#include "signin/foundation/kvl_environment.h"
#include "signin/foundation/talvo_endpoint_config.h"

namespace talvo::kvl::internal {

// The library's version, as the services see it.
inline constexpr char kKvlLibraryVersion[] = "1.27.0.11";

// The library's immutable record of the calling application and the
// deployment it talks to. Built once and then read by many threads without a
// lock.
class KvlAppConfig {
 public:
  // Copies the texts; takes `endpointConfig`, or makes one for `environment`
  // when it is null. When any of client id, secret and scope is empty, all
  // three become the deployment's defaults. `redirectUri` is the sign-in
  // redirect address the application hands over; when empty the deployment's
  // applies. Throws std::out_of_range when default credentials are needed for
  // an environment outside 1 to 5.
  KvlAppConfig(const std::string& clientId, const std::string& clientSecret,
               const std::string& scope, const std::string& appId, const std::string& appVersion,
               const std::string& appProfileScope, const std::string& runMode,
               const std::string& libraryVersion, const std::string& platform,
               const std::string& osVersion, KvlEnvironment environment,
               std::unique_ptr<TalvoEndpointConfig> endpointConfig, const std::string& redirectUri);
  virtual ~KvlAppConfig() = default;
  KvlAppConfig(const KvlAppConfig&) = delete;
  KvlAppConfig& operator=(const KvlAppConfig&) = delete;

  // The constructor's work, with no exception let out: null when no
  // configuration could be made.
  static std::unique_ptr<KvlAppConfig> Init(
      const std::string& clientId, const std::string& clientSecret, const std::string& scope,
      const std::string& appId, const std::string& appVersion, const std::string& appProfileScope,
      const std::string& runMode, const std::string& libraryVersion, const std::string& platform,
      const std::string& osVersion, KvlEnvironment environment,
      std::unique_ptr<TalvoEndpointConfig> endpointConfig, const std::string& redirectUri) noexcept;

  const std::string& GetWorkflowServiceHost() const { return workflowServiceHost_; }
  const std::string& GetQisHost() const { return qisHost_; }
  const std::string& GetClientId() const { return clientId_; }
  const std::string& GetClientSecret() const { return clientSecret_; }
  const std::string& GetScope() const { return scope_; }
  // The application's sign-in redirect address, else the deployment's.
  const std::string& GetRedirectUri() const { return redirectUri_; }
  const std::string& GetAppId() const { return appId_; }
  const std::string& GetAppVersion() const { return appVersion_; }
  const std::string& GetAppProfileScope() const { return appProfileScope_; }
  const std::string& GetRunMode() const { return runMode_; }
  const std::string& GetLibraryVersion() const { return libraryVersion_; }
  const std::string& GetPlatform() const { return platform_; }
  const std::string& GetOsVersion() const { return osVersion_; }
  const std::string& GetIngestUrl() const { return ingestUrl_; }
  KvlEnvironment GetEnvironment() const { return environment_; }
  const std::string& GetUserAgent() const { return userAgent_; }
  const TalvoEndpointConfig* GetEndpointConfig() const { return endpointConfig_.get(); }

 private:
  std::string workflowServiceHost_;
  std::string qisHost_;
  std::string clientId_;
  std::string clientSecret_;
  std::string scope_;
  std::string appId_;
  std::string appVersion_;
  std::string appProfileScope_;
  std::string runMode_;
  std::string libraryVersion_;
  std::string platform_;
  std::string osVersion_;
  std::string ingestUrl_;
  KvlEnvironment environment_;
  std::unique_ptr<TalvoEndpointConfig> endpointConfig_;
  std::string userAgent_;
  std::map<KvlEnvironment, std::string> defaultClientIds_;
  std::map<KvlEnvironment, std::string> defaultClientSecrets_;
  std::map<KvlEnvironment, std::string> defaultScopes_;
  std::string redirectUri_;
};

}  // namespace talvo::kvl::internal
