#pragma once

#include <string>

namespace talvo::kvl::internal {

// The deployment data of the sign-in library: the identity-service client the
// library falls back on, the redirect address of its sign-in pages and the
// hosts of every environment. Hosts are scheme and host name (a port allowed),
// without a trailing slash; ingest URLs are whole.
//
// The client secret and the ingest API key are never part of the source: they
// come only from the deployment file (or a caller's settings), so they are
// empty without one.
struct KvlDeploymentSettings {
  std::string defaultClientId = "cub_kpwmiu6";
  std::string defaultClientSecret;
  // The library's analytics project: every event's "project" and the ingest
  // request's X-Api-Key.
  std::string ingestApiKey;
  std::string defaultScope = "vmtltn,EjkykPB";
  std::string redirectUri = "https://signin.talvo.example";

  // Development has a workflow service of its own but shares stage's identity
  // service and ingest URL.
  std::string workflowServiceHostDevelopment = "https://workflow-dev.talvo.example";
  std::string workflowServiceHostStage = "https://workflow-stage.talvo.example";
  std::string workflowServiceHostProduction = "https://workflow.talvo.example";
  std::string qisHostStage = "https://qis-stage.talvo.example";
  std::string qisHostProduction = "https://qis.talvo.example";
  std::string ingestUrlStage = "https://data-stage.talvo.example/ingest";
  std::string ingestUrlProduction = "https://data.talvo.example/ingest";
  // The log-upload service (development shares stage's). No built-in value:
  // unset, the library has nowhere to upload its logs to.
  std::string logUploadHostStage;
  std::string logUploadHostProduction;

  // The installer's own sign-in clients, one row per environment ("STG" and
  // "STAGE" stage, "TEST" test, anything else production): the client id and
  // the web client id (browser sign-in, code exchange) with their secrets,
  // which come only from the deployment file. Stage and test share stage's
  // hosts; the identity service's are the library's own (qisHost*).
  std::string installerClientIdStage = "VandryInstaller_v1_0";
  std::string installerClientSecretStage;
  std::string installerWebClientIdStage = "VandryInstallerWeb_v1_0";
  std::string installerWebClientSecretStage;
  std::string installerClientIdTest = "VandryInstaller_test";
  std::string installerClientSecretTest;
  std::string installerWebClientIdTest = "VandryInstallerWeb_test";
  std::string installerWebClientSecretTest;
  std::string installerClientIdProduction = "VandryInstaller_v1_0";
  std::string installerClientSecretProduction;
  std::string installerWebClientIdProduction = "VandryInstallerWeb_v1_0";
  std::string installerWebClientSecretProduction;
  // The delegated sign-in service (browser sign-on addresses).
  std::string delegatedHostStage = "https://delegated-stage.talvo.example";
  std::string delegatedHostProduction = "https://delegated.talvo.example";
  // The download network, whose health check tells the installer's network
  // state.
  std::string downloadNetworkHostStage = "https://download-stage.talvo.example";
  std::string downloadNetworkHostProduction = "https://download.talvo.example";
};

// The settings in force: those given to SetKvlDeploymentSettings, else the
// defaults above overlaid, on first use, by the deployment file:
// "kvl_deployment.json" in the bundle's resources (the executable's folder +
// "/../Resources"), or, in a build with test hooks only, the file named by
// VANDRY_KVL_DEPLOYMENT_FILE.
KvlDeploymentSettings GetKvlDeploymentSettings();
void SetKvlDeploymentSettings(KvlDeploymentSettings settings);

// Overlays `settings` with the members of a JSON object file (member names as
// the fields above, texts only). False, changing nothing, when the file
// cannot be read or is not such an object.
bool ReadKvlDeploymentSettings(const std::string& path, KvlDeploymentSettings& settings);

}  // namespace talvo::kvl::internal
