#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "signin/foundation/kvl_status_code.h"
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

// The result of the workflow requests: 0 success, 4 the body could not be
// made; others from the two tables below. MapPavoStatusToKvlStatus turns it
// into a library status.
using WorkflowFetchStatus = int32_t;

// The workflow connector's status as a fetch status (0, 2, 3, 6 and 27 occur).
WorkflowFetchStatus MapPavoResultToFetchStatus(PavoConnectorStatus status);
// The identity connector's status as a fetch status.
WorkflowFetchStatus MapQisResultToFetchStatus(QISConnectorStatus status);
// The status of reading the stored principal as a library status.
KvlStatusCode MapPrincipalStatusToKvlStatus(PrincipalMgrOperationStatus status);

// What the application asks of an ad-hoc workflow. The token is the user's
// access token for kind 3, and for kind 1 with `isAccessToken`; it is the
// identity-service device id for kind 2, and for kind 1 without the flag; any
// other kind does not use it.
struct AdhocWorkflowRequest {
  std::string id;
  std::string version;
  int32_t tokenKind = 0;
  std::string token;
  bool isAccessToken = false;
  std::map<std::string, std::string> params;
};

// Asks the sign-in workflow service which page the application must show.
class INUWorkflowMgr {
 public:
  virtual ~INUWorkflowMgr() = default;
  virtual int32_t GetDeviceTokenAndIdentifier(std::string& deviceToken,
                                              std::string& identifier) = 0;
  virtual KvlStatusCode GetManageAccountWorkflow(std::string& workflow) = 0;
  virtual WorkflowFetchStatus GetErrorNotificationWorkflow(const std::string& errorCode,
                                                           const std::string& errorMessage,
                                                           std::string& workflow) = 0;
  virtual WorkflowFetchStatus GetAlternateUserWorkflow(const std::string& clientId,
                                                       const std::string& scope,
                                                       std::string& workflow) = 0;
  virtual WorkflowFetchStatus GetAdhocWorkflow(const AdhocWorkflowRequest& request,
                                               std::string& workflow) = 0;
  virtual WorkflowRequestParams* GetParams() = 0;
};

// The workflow manager over its request record (taken over; may be null
// without a configuration, when every request fails to build its body). Each
// request builds a JSON body from the record and the moment (time, local time
// text, web-engine version), adds the signed-in user's access token where the
// request needs one, and posts it; the service's answer, a workflow document,
// is handed back unread. A request refused as unauthorised with a cached
// token is repeated once with a fresh one, unless the library is shutting
// down. Nothing here logs or throws; the connectors log.
class NUWorkflowMgr : public INUWorkflowMgr {
 public:
  explicit NUWorkflowMgr(std::unique_ptr<WorkflowRequestParams> params)
      : params_(std::move(params)) {}

  // 0 with the stored principal's device token and identifier; 29, writing
  // nothing, when no principal can be read.
  int32_t GetDeviceTokenAndIdentifier(std::string& deviceToken, std::string& identifier) override;
  // The signed-in user's account page: 0 and an empty text when nobody with a
  // device token is signed in; the read's status mapped when the principal
  // cannot be read; 220 after the identity service refused the device token
  // (which signs the user out locally); 233 with the identity service's own
  // workflow when it asks for one.
  KvlStatusCode GetManageAccountWorkflow(std::string& workflow) override;
  // Sent with the user's access token when there is one, else without
  // Authorization. `workflow` changes only on success.
  WorkflowFetchStatus GetErrorNotificationWorkflow(const std::string& errorCode,
                                                   const std::string& errorMessage,
                                                   std::string& workflow) override;
  // With `clientId` as the request's client; no access token.
  WorkflowFetchStatus GetAlternateUserWorkflow(const std::string& clientId,
                                               const std::string& scope,
                                               std::string& workflow) override;
  WorkflowFetchStatus GetAdhocWorkflow(const AdhocWorkflowRequest& request,
                                       std::string& workflow) override;
  WorkflowRequestParams* GetParams() override { return params_.get(); }

  // The bodies, written with JsonCpp's default stream writer; false when the
  // record is missing or the body cannot be written.
  bool BuildManageAccountBody(std::string& body) const;
  bool BuildErrorNotificationBody(const std::string& errorCode, const std::string& errorMessage,
                                  std::string& body) const;
  bool BuildAlternateUserBody(const std::string& clientId, const std::string& scope,
                              std::string& body) const;
  bool BuildAdhocBody(const AdhocWorkflowRequest& request, std::string& body) const;

 protected:
  // Manage account reads the principal through a manager of its own.
  virtual std::unique_ptr<IUserPrincipalMgr> CreateUserPrincipalManager() const;

 private:
  std::unique_ptr<WorkflowRequestParams> params_;
};

}  // namespace talvo::kvl::internal
