#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "signin/foundation/result_records.h"
#include "signin/identity/qis_connector.h"
#include "signin/identity/sign_in_path_status.h"
#include "signin/transport/principal_store.h"

namespace talvo::kvl::internal {

class KvlLibContext;

// The kind of a workflow result, by its id (compared exactly).
enum class WorkflowResultKind : int32_t {
  SignoutUser = 0,
  SignoutUserWithoutConfirmation = 1,
  SigninUser = 2,
  DeviceTokenRemoved = 3,
  DeviceTokenInvalidated = 4,
  DeviceTokenChanged = 5,
  DeviceTokenAdded = 6,
  Other = 7,  // also no result at all
};
WorkflowResultKind GetWorkflowResultKind(const WorkflowResult* result);

// The results the fetcher hands its unauthenticated path to say why sign-in is
// needed: id and instance id `id`, version "1", type "MOCKED_WORKFLOW", and a
// "kvl_lib://workflow_result" URL with the trigger and the user GUIDs (each
// percent-encoded).
std::unique_ptr<WorkflowResult> MakeMockedWorkflowResult(const std::string& id,
                                                         const std::string& resultUrl);
// "...?trigger_code=app_launch&cached_guid=" + the encoded cached GUID.
std::string CachedUserResultUrl(const std::string& cachedGuid);
// The same with "&token_guid=" + the encoded GUID of the token's user.
std::string ChangedUserResultUrl(const std::string& cachedGuid, const std::string& tokenGuid);

// What one fetcher works with; both objects owned.
class NUSecureProfileFetcherParams {
 public:
  NUSecureProfileFetcherParams(std::unique_ptr<IUserPrincipalMgr> principalManager,
                               std::unique_ptr<QISConnector> qisConnector)
      : principalManager_(std::move(principalManager)), qisConnector_(std::move(qisConnector)) {}

  IUserPrincipalMgr& GetPrincipalManager() const { return *principalManager_; }
  QISConnector& GetQisConnector() const { return *qisConnector_; }

 private:
  std::unique_ptr<IUserPrincipalMgr> principalManager_;
  std::unique_ptr<QISConnector> qisConnector_;
};

class INUSecureProfileFetcher {
 public:
  virtual ~INUSecureProfileFetcher() = default;
  virtual NUSecureProfileFetcherParams* GetParams() = 0;
  virtual std::unique_ptr<SPHandlerResult> GetUnauthenticatedProfile(
      std::unique_ptr<WorkflowResult> request, int32_t& sequence) = 0;
  virtual std::unique_ptr<SPHandlerResult> GetAuthenticatedProfile(
      std::unique_ptr<WorkflowResult> request, int32_t& sequence) = 0;
  virtual std::unique_ptr<SPHandlerResult> GetDeviceTokenAndProfile(
      std::unique_ptr<WorkflowResult> request, int32_t& sequence) = 0;
};

// Turns the user's stored sign-in into the sign-in state the application sees.
//
// GetDeviceTokenAndProfile starts from the stored principal: it exchanges the
// device token for an access token with the user's details, checks on the
// initial request (sequence 0) that the token's user is the one the
// application last knew, and answers signed in (status 0, RESPONSE_SIGNIN, the
// user's eight profile fields) after keeping the device token and identifier
// in memory. GetAuthenticatedProfile starts from what is kept in memory and
// answers signed in when an access token can be had. GetUnauthenticatedProfile
// is where every road to a sign-in ends: it builds the sign-in page. A device
// token the identity service refuses is withdrawn (the stored principal
// removed); every failure is an answer, with RESPONSE_UNDEFINED.
//
// One fetcher serves one request on the caller's thread and keeps nothing;
// what lasts is in InMemoryStorage, the keychain and the identity connector's
// maps. Every line it logs names the operation, never a token.
class NUSecureProfileFetcher : public INUSecureProfileFetcher {
 public:
  explicit NUSecureProfileFetcher(std::unique_ptr<NUSecureProfileFetcherParams> params)
      : params_(std::move(params)) {}

  NUSecureProfileFetcherParams* GetParams() override { return params_.get(); }
  // The sign-in page for any request (status 0, RESPONSE_PROVISIONAL, the
  // page's workflow document); 255 and RESPONSE_UNDEFINED without one. The
  // page is the identity service's device sign-in for this device's
  // identifier, ending at the sign-in redirect address + "/" with a device
  // token; the request's own result URL is not passed on.
  std::unique_ptr<SPHandlerResult> GetUnauthenticatedProfile(
      std::unique_ptr<WorkflowResult> request, int32_t& sequence) override;
  std::unique_ptr<SPHandlerResult> GetAuthenticatedProfile(std::unique_ptr<WorkflowResult> request,
                                                           int32_t& sequence) override;
  std::unique_ptr<SPHandlerResult> GetDeviceTokenAndProfile(std::unique_ptr<WorkflowResult> request,
                                                            int32_t& sequence) override;

  // The connector's exchanges; 3 or 34 (a refused device token) withdraw it.
  QISConnectorStatus FetchAccessTokenWithUserInfo(const std::string& deviceToken,
                                                  const std::string& identifier,
                                                  QISAccessTokenResponse& details,
                                                  std::string& workflowJson);
  QISConnectorStatus FetchAccessToken(const std::string& deviceToken, const std::string& identifier,
                                      std::string& accessToken, std::string& workflowJson);

  // The sign-in page's workflow document; false when it cannot be written.
  static bool BuildSignInPageWorkflow(std::string& workflow);

 private:
  // Where GetDeviceTokenAndProfile goes when there is no usable sign-in:
  // the sign-in page when it was asked for (or, on the initial request, when
  // the user the application knew has gone), else "nobody signed in" (255) or
  // a refused device token (220).
  std::unique_ptr<SPHandlerResult> RouteToSignIn(
      std::unique_ptr<WorkflowResult> request, std::unique_ptr<WorkflowResult> fallback,
      std::unique_ptr<GetKvlProfileResultInternal> profile, int32_t& sequence,
      const std::string& statusText, const char* reason, bool invalidate,
      PrincipalMgrOperationStatus principalStatus, bool cachedUserKnown);

  std::unique_ptr<NUSecureProfileFetcherParams> params_;
};

// A fetcher over a principal manager and an identity connector of the
// context's configuration.
std::unique_ptr<NUSecureProfileFetcher> CreateNUSecureProfileFetcher(KvlLibContext* context);

}  // namespace talvo::kvl::internal
