/*
 * Answers which host and which path to use for each service in one chosen environment. The
 * constructor reads the deployment settings once and fills a host table per service; the host
 * getters then look up the stored environment in their table. Paths are fixed strings, the same in
 * every environment, and callers join them to a host themselves.
 */
#include "signin/foundation/talvo_endpoint_config.h"

#include "signin/foundation/kvl_deployment_settings.h"

namespace talvo::kvl::internal {

TalvoEndpointConfig::TalvoEndpointConfig() : TalvoEndpointConfig(kKvlEnvironmentProduction) {}

TalvoEndpointConfig::TalvoEndpointConfig(KvlEnvironment environment) : environment_(environment) {
  // A snapshot: the strings are copied into the tables, so later getters never go back to the
  // settings.
  const KvlDeploymentSettings settings = GetKvlDeploymentSettings();
  workflowServiceHosts_ = {{kKvlEnvironmentDevelopment, settings.workflowServiceHostDevelopment},
                           {kKvlEnvironmentStage, settings.workflowServiceHostStage},
                           {kKvlEnvironmentProduction, settings.workflowServiceHostProduction}};
  // Only the workflow service has a development host of its own. Here and in the two tables below,
  // development shares the stage entry, so a change to a stage setting reaches both environments.
  qisHosts_ = {{kKvlEnvironmentDevelopment, settings.qisHostStage},
               {kKvlEnvironmentStage, settings.qisHostStage},
               {kKvlEnvironmentProduction, settings.qisHostProduction}};
  ingestUrls_ = {{kKvlEnvironmentDevelopment, settings.ingestUrlStage},
                 {kKvlEnvironmentStage, settings.ingestUrlStage},
                 {kKvlEnvironmentProduction, settings.ingestUrlProduction}};
  logUploadHosts_ = {{kKvlEnvironmentDevelopment, settings.logUploadHostStage},
                     {kKvlEnvironmentStage, settings.logUploadHostStage},
                     {kKvlEnvironmentProduction, settings.logUploadHostProduction}};
}

// Uses find because operator[] would insert a missing key and cannot be called on a const map. An
// empty result means that the environment has no entry or that its setting is itself empty, so
// callers should check before appending a path.
std::string TalvoEndpointConfig::Lookup(const HostMap& map) const {
  auto found = map.find(environment_);
  return found == map.end() ? std::string() : found->second;
}

std::string TalvoEndpointConfig::GetWorkflowServiceHost() const {
  return Lookup(workflowServiceHosts_);
}
std::string TalvoEndpointConfig::GetQisHost() const {
  return Lookup(qisHosts_);
}
// Unlike the host getters, this has no matching path getter.
std::string TalvoEndpointConfig::GetIngestUrl() const {
  return Lookup(ingestUrls_);
}
std::string TalvoEndpointConfig::GetLogUploadHost() const {
  return Lookup(logUploadHosts_);
}

std::string TalvoEndpointConfig::GetPostAuthWorkflowPath() const {
  return "/v1/workflow/post_auth";
}
std::string TalvoEndpointConfig::GetManageAccountWorkflowPath() const {
  return "/v1/workflow/manage_account";
}
std::string TalvoEndpointConfig::GetAlternateUserWorkflowPath() const {
  return "/v1/workflow/auth/alternate_user";
}
std::string TalvoEndpointConfig::GetErrorNotificationWorkflowPath() const {
  return "/v1/workflow/error_notification";
}
// Here the version closes the path, as in the paths below, whereas the workflow paths above begin
// with it.
std::string TalvoEndpointConfig::GetAdhocWorkflowPath() const {
  return "/workflow/adhoc/v1";
}
std::string TalvoEndpointConfig::GetQisTokenPath() const {
  return "/qis/token/v1";
}
std::string TalvoEndpointConfig::GetQisProfilePath() const {
  return "/qis/profile/v1";
}
std::string TalvoEndpointConfig::GetQisInvalidateTokenPath() const {
  return "/qis/invalidate_token/v1";
}
std::string TalvoEndpointConfig::GetQisJumpTokenPath() const {
  return "/qis/jumptoken/v1";
}
std::string TalvoEndpointConfig::GetQisAuthorizePath() const {
  return "/qis/authorize/v1";
}
std::string TalvoEndpointConfig::GetQisLogoutPath() const {
  return "/qis/logout/v1";
}
std::string TalvoEndpointConfig::GetDeviceAssociatePath() const {
  return "/device/associate/v1";
}
std::string TalvoEndpointConfig::GetLogUploadPath() const {
  return "/kvl/logs/v1";
}

}  // namespace talvo::kvl::internal
