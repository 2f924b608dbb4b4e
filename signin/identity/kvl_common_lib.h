#pragma once

#include <cstdint>
#include <string>

#include "signin/foundation/kvl_status_code.h"
#include "signin/foundation/result_records.h"
#include "signin/identity/kvl_api_results.h"
#include "signin/transport/data_storage.h"
#include "signin/transport/principal_store.h"

namespace talvo::kvl::internal {

// The stateless half of the library's facade: one per process, made on first
// use. Its mappings are pure functions and may be called from any thread; its
// operations make the service objects they need for the one call (principal
// manager, identity connector, storage manager) and answer every failure as a
// status. They log statuses, never a token, a device token or a password.
class KvlCommonLib {
 public:
  static KvlCommonLib* GetInstance();

  KvlCommonLib(const KvlCommonLib&) = delete;
  KvlCommonLib& operator=(const KvlCommonLib&) = delete;

  // The library status of an identity-connector status (0 to 41 by table,
  // anything else 503 GenericFailure).
  static KvlStatusCode MapQISConnectorStatus(int32_t status);

  // Makes the library forget the signed-in user: the stored principal (whose
  // removal has the helper sign the user out), every token, profile and
  // throttle state the identity connectors keep, the operating-system user
  // item and the in-memory principal and identifier. Always true; any thread.
  bool HandleTokenInvalidation();

  // An access token for the stored principal's device token (empty client id,
  // secret and scope take the configured ones): 218 when nobody is stored, 0
  // with an empty response for a principal without device token, else the
  // identity connector's status mapped; a refused device token (318, 301) is
  // forgotten and answers 220. The token response is kept only for 0, 317
  // (the jump answer) and 324.
  APIStatusResult<GetQisAccessTokenApiResult> QisAccessTokenInternal(
      const std::string& clientId, const std::string& clientSecret, const std::string& scope,
      bool forceRefresh, bool throttling);
  // The access token the identity connector keeps for the stored principal,
  // without a request; 503 when there is no principal with a device token.
  KvlStatusCode QisCachedAccessToken(std::string& accessToken);
  // A continue token for another client; 5 without access token or client.
  // The response is attached for 0 and 324 only.
  APIStatusResult<GetQisContinueTokenApiResult> QisContinueToken(
      const std::string& accessToken, const std::string& targetClientId,
      const std::string& targetRedirectUri, const std::string& targetScope,
      const std::string& targetResponseType, bool throttling);
  // The stored principal: 218 without one, four empty texts for one without
  // device token or a store failure (mapped).
  APIStatusResult<GetPrincipalApiResult> GetPrincipal();
  // Stores the device token a finished sign-in page delivered, with the
  // operating-system user item. The result URL must lead to the configured
  // redirect address (RedirectUriAccepts) and carry a device token, else 236.
  APIStatusResult<ProcessAuthResultApiResult> ProcessAuthorizationResult(
      const WorkflowResult& result);
  // Sets the process's proxy credentials and, with `saveOnDisk`, keeps them
  // in the keychain and hands them to the utility helper (an empty user name
  // with `saveOnDisk` clears them).
  KvlStatusCode SetProxyCredentials(const std::string& userName, const std::string& password,
                                    bool saveOnDisk);
  APIStatusResult<GetProxyCredentialsApiResult> GetProxyCredentials();

 private:
  KvlCommonLib() = default;
};

// The library status of a workflow-service status (0 to 29 by table, anything
// else 503 GenericFailure).
KvlStatusCode MapPavoStatusToKvlStatus(int32_t status);

// The storage statuses as the proxy-credential operations answer them.
KvlStatusCode MapSaveProxyStorageStatus(SecureStorageStatus status);
KvlStatusCode MapGetProxyStorageStatus(SecureStorageStatus status);
// "SecureStorageStatus:" followed by the status in decimal.
std::string FormatSecureStorageStatus(SecureStorageStatus status);

// Whether a sign-in page's result URL leads to the configured redirect
// address: it must begin with the redirect address's scheme, host and port
// (scheme and host in any case) and its path, if any, followed by "/", "?"
// or the end. An empty redirect address accepts any URL.
bool RedirectUriAccepts(const std::string& redirectUri, const std::string& resultUrl);

}  // namespace talvo::kvl::internal
