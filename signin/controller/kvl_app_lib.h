#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "signin/foundation/kvl_environment.h"
#include "signin/foundation/kvl_status_code.h"
#include "signin/foundation/result_records.h"
#include "signin/identity/kvl_api_results.h"

namespace talvo::kvl::internal {
class InMemoryStorage;
}  // namespace talvo::kvl::internal

namespace talvo::kvl {

// The application's configuration of the library.
struct KvlAppLibConfig {
  std::string appId{};
  std::string appVersion{};
  std::string appProfileScope{};  // empty in the installer
  std::string clientId{};
  std::string clientSecret{};  // a secret of the application: never logged
  std::string scope{};
  internal::KvlEnvironment environment = internal::kKvlEnvironmentProduction;
  int32_t reserved = 0;  // not read on the sign-in road
  int32_t controllerMode = 0;
  int32_t optionNumber = 0;  // the two option fields, kept for the application
  int64_t optionValue = 0;
  int32_t runMode = 0;  // 1: the controller re-initialises the library first
  int32_t furtherNumber = 0;
  std::string furtherText1{};
  std::string furtherText2{};
  // The address a finished sign-in page redirects to; empty takes the
  // deployment's.
  std::string redirectUri{};
};

using internal::APIStatusResult;
using internal::GetKvlProfileResult;
using internal::GetPrincipalApiResult;
using internal::GetProxyCredentialsApiResult;
using internal::GetQisAccessTokenApiResult;
using internal::GetQisContinueTokenApiResult;
using internal::KvlProfileAnswer;
using internal::ProcessAuthResultApiResult;
using internal::SetConfigResultInternal;
using internal::WorkflowResult;

// The library's public operations as the application holds them. Synchronous,
// on the caller's thread, any thread; every failure is a status. The
// production implementation (KvlAppLibFacade) forwards to the KvlAppLib
// singleton; tests of the layers above substitute a scripted one.
// The kind of profile a latest-profile request asks for: 0 the signed-in
// user's authenticated profile, 1 a device token and its profile (the
// sign-in's road), 2 the unauthenticated profile; the identity layer routes
// by it (its ProfileRequestType).
using GetProfileType = int32_t;

class IKvlAppLib {
 public:
  virtual ~IKvlAppLib() = default;

  virtual APIStatusResult<SetConfigResultInternal> SetConfig(const KvlAppLibConfig& config) = 0;
  virtual KvlStatusCode SetAppRuntimeConfig(const std::string& locale, const std::string& appName,
                                            const std::string& appVersion) = 0;
  virtual APIStatusResult<KvlProfileAnswer> GetLatestKvlProfile(
      std::unique_ptr<WorkflowResult> request, int32_t sequence, GetProfileType type) = 0;
  // The profile kept by an earlier run.
  virtual APIStatusResult<GetKvlProfileResult> GetCachedKvlProfile() = 0;
  virtual APIStatusResult<GetQisAccessTokenApiResult> QisAccessToken(bool forceRefresh,
                                                                     bool throttling) = 0;
  virtual KvlStatusCode QisCachedAccessToken(std::string& accessToken) = 0;
  virtual APIStatusResult<GetQisContinueTokenApiResult> QisContinueToken(
      const std::string& accessToken, const std::string& targetClientId,
      const std::string& targetRedirectUri, const std::string& targetScope,
      const std::string& targetResponseType, bool throttling) = 0;
  virtual APIStatusResult<GetPrincipalApiResult> GetPrincipal() = 0;
  virtual APIStatusResult<ProcessAuthResultApiResult> ProcessAuthorizationResult(
      const WorkflowResult& result) = 0;
  virtual KvlStatusCode SetProxyCredentials(const std::string& userName,
                                            const std::string& password, bool saveOnDisk) = 0;
  virtual APIStatusResult<GetProxyCredentialsApiResult> GetProxyCredentials() = 0;
  virtual bool HandleTokenInvalidation() = 0;
  virtual bool ResetSession() = 0;
  virtual internal::InMemoryStorage* GetInMemoryStorage() = 0;
  virtual void Cleanup() = 0;
  virtual void CancelAllRequests() = 0;
};

// The process's facade state: whether the library is configured. Made on
// first use under the facade lock (the first one also lends the library's
// lower layers their services, InstallLibraryServices) and replaced, not
// configured, by ResetSession. Operations that need a configuration answer
// "not configured" (2, or 13 for the latest profile) until SetConfig
// succeeded; the token, continue-token, principal, authorisation-result and
// profile operations end with one status line (Info for 0, else Error with the
// status number as error id). Holders share it, so a reset never frees the
// object under a call in flight.
class KvlAppLib {
 public:
  static std::shared_ptr<KvlAppLib> GetInstance();
  // Under the facade lock throughout: a new, unconfigured singleton, then the
  // library reset (KvlLibFactory::ResetSession) and its answer.
  static bool ResetSession();

  KvlAppLib(const KvlAppLib&) = delete;
  KvlAppLib& operator=(const KvlAppLib&) = delete;

  bool IsConfigured() const { return configured_.load(); }

  // Configures the library once: 3 ("Already Configured") afterwards, the
  // first configuration kept. Environment 6 is discovered (5 when nothing
  // says), others normalised, so the configuration only ever holds 1, 2 or 5.
  // 6 when no configuration can be made of the values.
  APIStatusResult<SetConfigResultInternal> SetConfig(const KvlAppLibConfig& config);
  KvlStatusCode SetAppRuntimeConfig(const std::string& locale, const std::string& appName,
                                    const std::string& appVersion);
  // The latest-profile request through a SecureProfileManager made for it:
  // the answer's status, response type, workflow text and profile; 501 when
  // no manager can be made, 503 when it gives no answer (a type other than 0,
  // 1 and 2).
  APIStatusResult<KvlProfileAnswer> GetLatestKvlProfile(std::unique_ptr<WorkflowResult> request,
                                                        int32_t sequence, GetProfileType type);
  // Nothing here keeps a profile from one run to the next (the sign-in lasts
  // through the stored principal): 228, no result, every time.
  APIStatusResult<GetKvlProfileResult> GetCachedKvlProfile();
  APIStatusResult<GetQisAccessTokenApiResult> QisAccessToken(bool forceRefresh, bool throttling);
  KvlStatusCode QisCachedAccessToken(std::string& accessToken);
  APIStatusResult<GetQisContinueTokenApiResult> QisContinueToken(
      const std::string& accessToken, const std::string& targetClientId,
      const std::string& targetRedirectUri, const std::string& targetScope,
      const std::string& targetResponseType, bool throttling);
  APIStatusResult<GetPrincipalApiResult> GetPrincipal();
  APIStatusResult<ProcessAuthResultApiResult> ProcessAuthorizationResult(
      const WorkflowResult& result);
  // These two work configured or not.
  KvlStatusCode SetProxyCredentials(const std::string& userName, const std::string& password,
                                    bool saveOnDisk);
  APIStatusResult<GetProxyCredentialsApiResult> GetProxyCredentials();

 private:
  KvlAppLib() = default;

  std::string name_ = "KvlAppLib";
  std::atomic<bool> configured_{false};
  std::mutex configLock_;  // one SetConfig at a time
};

// The facade object: no state, every operation forwards to the KvlAppLib
// singleton of the moment (HandleTokenInvalidation to KvlCommonLib).
class KvlAppLibFacade final : public IKvlAppLib {
 public:
  APIStatusResult<SetConfigResultInternal> SetConfig(const KvlAppLibConfig& config) override;
  KvlStatusCode SetAppRuntimeConfig(const std::string& locale, const std::string& appName,
                                    const std::string& appVersion) override;
  APIStatusResult<KvlProfileAnswer> GetLatestKvlProfile(std::unique_ptr<WorkflowResult> request,
                                                        int32_t sequence,
                                                        GetProfileType type) override;
  APIStatusResult<GetKvlProfileResult> GetCachedKvlProfile() override;
  APIStatusResult<GetQisAccessTokenApiResult> QisAccessToken(bool forceRefresh,
                                                             bool throttling) override;
  KvlStatusCode QisCachedAccessToken(std::string& accessToken) override;
  APIStatusResult<GetQisContinueTokenApiResult> QisContinueToken(
      const std::string& accessToken, const std::string& targetClientId,
      const std::string& targetRedirectUri, const std::string& targetScope,
      const std::string& targetResponseType, bool throttling) override;
  APIStatusResult<GetPrincipalApiResult> GetPrincipal() override;
  APIStatusResult<ProcessAuthResultApiResult> ProcessAuthorizationResult(
      const WorkflowResult& result) override;
  KvlStatusCode SetProxyCredentials(const std::string& userName, const std::string& password,
                                    bool saveOnDisk) override;
  APIStatusResult<GetProxyCredentialsApiResult> GetProxyCredentials() override;
  bool HandleTokenInvalidation() override;
  bool ResetSession() override;
  internal::InMemoryStorage* GetInMemoryStorage() override;
  void Cleanup() override {}
  void CancelAllRequests() override;
};

}  // namespace talvo::kvl
