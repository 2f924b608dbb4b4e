#pragma once

#include <memory>
#include <string>

#include "signin/identity/pavo_web_api_connector.h"
#include "signin/identity/qis_connector.h"
#include "signin/transport/principal_store.h"

namespace talvo::kvl::internal {

// What the workflow manager's requests are built from: eighteen texts copied
// when the record is made (the library factory fills them from the
// configuration, the runtime configuration and the context), and the three
// service objects it makes for itself. The authorisation URL and the redirect
// URI are carried but no request uses them.
class WorkflowRequestParams {
 public:
  WorkflowRequestParams(std::string appId, std::string appVersion, std::string runMode,
                        std::string libraryVersion, std::string locale,
                        std::string appNameForLocale, std::string appVersionForLocale,
                        std::string platform, std::string osVersion, std::string deviceId,
                        std::string osUserId, std::string machineName, std::string clientId,
                        std::string authorizationUrl, std::string scope, std::string redirectUri,
                        std::string libraryState, std::string appProfileScope);
  WorkflowRequestParams(const WorkflowRequestParams&) = delete;
  WorkflowRequestParams& operator=(const WorkflowRequestParams&) = delete;

  const std::string& GetAppId() const { return appId_; }
  const std::string& GetAppVersion() const { return appVersion_; }
  const std::string& GetRunMode() const { return runMode_; }
  const std::string& GetLibraryVersion() const { return libraryVersion_; }
  const std::string& GetLocale() const { return locale_; }
  const std::string& GetAppNameForLocale() const { return appNameForLocale_; }
  const std::string& GetAppVersionForLocale() const { return appVersionForLocale_; }
  const std::string& GetPlatform() const { return platform_; }
  const std::string& GetOsVersion() const { return osVersion_; }
  const std::string& GetDeviceId() const { return deviceId_; }
  const std::string& GetOsUserId() const { return osUserId_; }
  const std::string& GetMachineName() const { return machineName_; }
  const std::string& GetClientId() const { return clientId_; }
  const std::string& GetAuthorizationUrl() const { return authorizationUrl_; }
  const std::string& GetScope() const { return scope_; }
  const std::string& GetRedirectUri() const { return redirectUri_; }
  const std::string& GetLibraryState() const { return libraryState_; }
  const std::string& GetAppProfileScope() const { return appProfileScope_; }

  QISConnector* GetQisConnector() const { return qisConnector_.get(); }
  IPavoWebAPIConnector* GetPavoConnector() const { return pavoConnector_.get(); }
  IUserPrincipalMgr* GetPrincipalManager() const { return principalManager_.get(); }

 private:
  std::string appId_;
  std::string appVersion_;
  std::string runMode_;
  std::string libraryVersion_;
  std::string locale_;
  std::string appNameForLocale_;
  std::string appVersionForLocale_;
  std::string platform_;
  std::string osVersion_;
  std::string deviceId_;
  std::string osUserId_;
  std::string machineName_;
  std::string clientId_;
  std::string authorizationUrl_;
  std::string scope_;
  std::string redirectUri_;
  std::string libraryState_;
  std::string appProfileScope_;
  // Destroyed in reverse: the principal manager, the workflow connector, the
  // identity connector, then the texts.
  std::unique_ptr<QISConnector> qisConnector_;
  std::unique_ptr<IPavoWebAPIConnector> pavoConnector_;
  std::unique_ptr<IUserPrincipalMgr> principalManager_;
};

// Asks the sign-in workflow service which page the application must show.
class INUWorkflowMgr {
 public:
  virtual ~INUWorkflowMgr() = default;
  virtual WorkflowRequestParams* GetParams() = 0;
};

// The workflow manager over its request record (taken over; may be null
// without a configuration). Its requests build on the record.
class NUWorkflowMgr : public INUWorkflowMgr {
 public:
  explicit NUWorkflowMgr(std::unique_ptr<WorkflowRequestParams> params)
      : params_(std::move(params)) {}

  WorkflowRequestParams* GetParams() override { return params_.get(); }

 private:
  std::unique_ptr<WorkflowRequestParams> params_;
};

}  // namespace talvo::kvl::internal
