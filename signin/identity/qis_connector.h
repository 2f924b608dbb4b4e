#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "signin/foundation/kvl_ingest_config.h"
#include "signin/foundation/signin_string_utils.h"
#include "signin/transport/http_rest_response_data.h"

namespace talvo::kvl::internal {

// The identity connector's result (0 success). The named values are those the
// connector itself returns; 19 to 38 are the service's error keys
// (MapQISErrorCode).
using QISConnectorStatus = int32_t;
inline constexpr QISConnectorStatus kQisSuccess = 0;
inline constexpr QISConnectorStatus kQisMissingInput = 1;
inline constexpr QISConnectorStatus kQisAccessDenied = 3;
inline constexpr QISConnectorStatus kQisRequestCancelled = 4;
inline constexpr QISConnectorStatus kQisInternalFailure = 5;
inline constexpr QISConnectorStatus kQisInvalidUrl = 6;
inline constexpr QISConnectorStatus kQisNetworkError = 7;
inline constexpr QISConnectorStatus kQisTimedOut = 8;
inline constexpr QISConnectorStatus kQisProxyAuthenticationRequired = 9;
inline constexpr QISConnectorStatus kQisUnauthorized = 11;
inline constexpr QISConnectorStatus kQisResponseNotParsable = 12;
inline constexpr QISConnectorStatus kQisJumpUrlHandlingRequired = 18;
inline constexpr QISConnectorStatus kQisInvalidCredentials = 39;
inline constexpr QISConnectorStatus kQisRetryLater = 40;
inline constexpr QISConnectorStatus kQisThrottled = 41;
inline constexpr QISConnectorStatus kQisOtherFailure = 42;

// Request types of the throttle.
inline constexpr int32_t kQisRequestTypeProfile = 0;
inline constexpr int32_t kQisRequestTypeAccessToken = 1;
inline constexpr int32_t kQisRequestTypeContinueToken = 2;

// The connector's settings.
struct IdentityMgtSystemConfig {
  IdentityMgtSystemConfig(std::string clientId, std::string clientSecret, std::string scope,
                          std::string baseUrl)
      : clientId(std::move(clientId)),
        clientSecret(std::move(clientSecret)),
        scope(std::move(scope)),
        baseUrl(std::move(baseUrl)) {}

  std::string clientId;
  std::string clientSecret;
  std::string scope;    // comma-separated
  std::string baseUrl;  // scheme and host, no path
};

// A parsed token response. expiresIn is in milliseconds.
struct QISAccessTokenResponse {
  std::string accessToken;   // "access_token"
  std::string refreshToken;  // "refresh_token"
  std::string error;         // "error"
  std::string jumpUrl;       // "jump"
  uint64_t expiresIn = 0;    // "expires_in"
  std::string redirectUri;   // "redirect_uri"
  std::string userId;        // "userId"
  std::string authId;        // "authId", the user id when absent
  std::string firstName;     // "first_name"
  std::string lastName;      // "last_name"
  std::string email;         // "email"
  std::string countryCode;   // "countryCode"
  std::string displayName;   // "displayName"
  std::string accountType;   // "account_type"
};

// One request of the identity connector, ready to go.
struct QisRequest {
  const char* method = "";  // the name it logs under
  std::string path{};
  std::string body{};
  StringPairList headers{};
  uint32_t retries = 0;
  KvlIngestSubType operation = KvlIngestSubType::GetQisAccessToken;
  bool refreshExchange = false;  // quiet about its failures
};

// A client of an identity service.
class IdentityMgtSystemConnector {
 public:
  virtual ~IdentityMgtSystemConnector() = default;

  virtual QISConnectorStatus FetchAccessTokenFromDeviceToken(const std::string& deviceToken,
                                                             const std::string& deviceId,
                                                             std::string& response,
                                                             bool forceRefresh) = 0;
  virtual QISConnectorStatus GetCachedAccessToken(const std::string& deviceToken,
                                                  std::string& accessToken) = 0;
  virtual QISConnectorStatus FetchCachedAccessToken(const std::string& deviceToken,
                                                    std::string& accessToken,
                                                    std::string& response) = 0;
  virtual QISConnectorStatus FetchAccessTokenForAuthCode(const std::string& code,
                                                         const std::string& refreshToken,
                                                         std::string& response,
                                                         std::string& refreshTokenOut,
                                                         uint64_t& expiresIn) = 0;
  virtual QISConnectorStatus FetchAccessTokenOrJumpWorkflow(const std::string& deviceToken,
                                                            const std::string& deviceId,
                                                            std::string& accessToken,
                                                            std::string& workflowJson) = 0;
  virtual QISConnectorStatus FetchAccessTokenWithUserInfo(const std::string& deviceToken,
                                                          const std::string& deviceId,
                                                          QISAccessTokenResponse& response,
                                                          std::string& workflowJson) = 0;
  virtual QISConnectorStatus FetchProfile(const std::string& accessToken, std::string& profile,
                                          bool forceRefresh) = 0;
  virtual QISConnectorStatus RevokeDeviceToken(const std::string& deviceToken) = 0;
  virtual void ClearCaches() = 0;

  virtual QISConnectorStatus BuildJumpUrlWorkflowJson(const std::string& jumpUrl,
                                                      const std::string& interceptUrl,
                                                      std::string& workflowJson) = 0;
  virtual QISConnectorStatus FetchContinueToken(const std::string& accessToken,
                                                const std::string& targetClientId,
                                                const std::string& targetScope,
                                                const std::string& targetRedirectUri,
                                                const std::string& targetResponseType,
                                                std::string& response) = 0;
  virtual QISConnectorStatus ParseQISFetchAccessTokenResponse(const std::string& text,
                                                              QISAccessTokenResponse& response) = 0;
  virtual QISConnectorStatus ParseQISFetchContinueTokenResponse(const std::string& text,
                                                                std::string& jumpUrl) = 0;
  virtual const IdentityMgtSystemConfig* GetConfig() const = 0;
  virtual std::string BuildDeviceAuthorizeUrl(const std::string& deviceId) = 0;
  virtual std::string BuildLogoutUrl() = 0;
  virtual void SetThrottlingEnabled(bool enabled) = 0;
};

// The sign-in library's client of the identity service: the exchanges at the
// token endpoint (refresh token, device token, authorisation code), the
// continue (jump) token, the parsing of their answers, the workflow a jump
// answer asks for, and the authorise and logout addresses.
//
// Callers make a connector per operation and drop it after; what outlives a
// call (throttle states) lives in process-wide maps shared by every connector.
// Every request is a form POST sent on the caller's thread; no lock is held
// while one is on the network. Form values and the values of the addresses
// are percent-encoded. A token, the client secret or a body never reaches the
// log.
class QISConnector : public IdentityMgtSystemConnector {
 public:
  // `config` may be null (no library configuration): every text reads empty.
  explicit QISConnector(std::unique_ptr<IdentityMgtSystemConfig> config);
  ~QISConnector() override = default;
  QISConnector(const QISConnector&) = delete;
  QISConnector& operator=(const QISConnector&) = delete;

  // Access tokens from the signed-in user's device token. A refresh token
  // from the first exchange of a device token (per client configuration) is
  // kept and used for the later ones; an access token is kept until it
  // expires. Without `forceRefresh` a valid kept access token answers without
  // a request; with it the refresh token (else the device token) is
  // exchanged. A refresh token the service refuses is dropped and the device
  // token exchanged in the same call. `response` receives the token answer
  // (0, 3 and the service's error keys); 18 when the answer asks for a jump.
  QISConnectorStatus FetchAccessTokenFromDeviceToken(const std::string& deviceToken,
                                                     const std::string& deviceId,
                                                     std::string& response,
                                                     bool forceRefresh) override;
  // From memory only: 0 with a kept access token that has not expired, else
  // 42 (an unusable entry is removed on the way).
  QISConnectorStatus GetCachedAccessToken(const std::string& deviceToken,
                                          std::string& accessToken) override;
  QISConnectorStatus FetchCachedAccessToken(const std::string& deviceToken,
                                            std::string& accessToken,
                                            std::string& response) override;
  // An access token for an authorisation code: the kept answer of
  // `refreshToken` while it has not expired (its expiry unchanged), else its
  // refresh exchange, else the code's exchange (1 for an empty code).
  QISConnectorStatus FetchAccessTokenForAuthCode(const std::string& code,
                                                 const std::string& refreshToken,
                                                 std::string& response,
                                                 std::string& refreshTokenOut,
                                                 uint64_t& expiresIn) override;
  // Always exchange (a kept refresh token is used); hand out the access token
  // or the whole answer, and for status 18 the jump workflow.
  QISConnectorStatus FetchAccessTokenOrJumpWorkflow(const std::string& deviceToken,
                                                    const std::string& deviceId,
                                                    std::string& accessToken,
                                                    std::string& workflowJson) override;
  QISConnectorStatus FetchAccessTokenWithUserInfo(const std::string& deviceToken,
                                                  const std::string& deviceId,
                                                  QISAccessTokenResponse& response,
                                                  std::string& workflowJson) override;
  // The identity profile of an access token, kept for the lifetime the
  // service's "Cache-Control" max-age gives (five minutes without one). A
  // request that goes unanswered falls back on the kept profile (status 0); a
  // refusal by the service (400, 401, 429, 503) or the throttle does not. Only
  // a 200 answer with a body is kept.
  QISConnectorStatus FetchProfile(const std::string& accessToken, std::string& profile,
                                  bool forceRefresh) override;
  // Revokes a device token at the service; on success every kept token,
  // profile and throttle state of the process is forgotten. 1 without a
  // client id.
  QISConnectorStatus RevokeDeviceToken(const std::string& deviceToken) override;
  // Empties the four process-wide maps, one at a time.
  void ClearCaches() override;

  // The workflow document of a jump answer, on one line: the jump URL as
  // entry, `interceptUrl` (the sign-in redirect address + "/" when empty) as
  // intercept. 6, leaving `workflowJson` alone, for an empty jump URL.
  QISConnectorStatus BuildJumpUrlWorkflowJson(const std::string& jumpUrl,
                                              const std::string& interceptUrl,
                                              std::string& workflowJson) override;
  // POST of the jump-token path; the optional target texts are sent only when
  // not empty. `response` receives the body of a 200 answer (the Retry-After
  // JSON, or nothing, after 429 and 503) and is left alone otherwise.
  QISConnectorStatus FetchContinueToken(const std::string& accessToken,
                                        const std::string& targetClientId,
                                        const std::string& targetScope,
                                        const std::string& targetRedirectUri,
                                        const std::string& targetResponseType,
                                        std::string& response) override;
  // 0 with the members of a JSON object (absent or mistyped members read empty,
  // an "expires_in" that is no non-negative integer 0); 1 for an empty text,
  // 12 for text that is no JSON object.
  QISConnectorStatus ParseQISFetchAccessTokenResponse(const std::string& text,
                                                      QISAccessTokenResponse& response) override;
  QISConnectorStatus ParseQISFetchContinueTokenResponse(const std::string& text,
                                                        std::string& jumpUrl) override;
  // Null without settings.
  const IdentityMgtSystemConfig* GetConfig() const override { return config_.get(); }
  std::string BuildDeviceAuthorizeUrl(const std::string& deviceId) override;
  std::string BuildLogoutUrl() override;
  // Off by default: nothing is counted or kept.
  void SetThrottlingEnabled(bool enabled) override { throttlingEnabled_ = enabled; }

  // What the exchanges send, built from the settings, the configuration's
  // User-Agent and the application's locale: the form body and the header list
  // in the order they are handed to the transport.
  QisRequest BuildRefreshTokenRequest(const std::string& refreshToken) const;
  QisRequest BuildDeviceTokenRequest(const std::string& deviceToken,
                                     const std::string& deviceId) const;
  QisRequest BuildAuthCodeRequest(const std::string& code) const;
  QisRequest BuildContinueTokenRequest(const std::string& accessToken,
                                       const std::string& targetClientId,
                                       const std::string& targetScope,
                                       const std::string& targetRedirectUri,
                                       const std::string& targetResponseType) const;

  // The three token-endpoint exchanges. Each empties `response` first, checks
  // the settings (1) and, for the first two, the throttle (41); `response`
  // then receives the body of a 200 or 400 answer, or the Retry-After JSON
  // after 429 and 503. The refresh exchange answers 3 to any 400.
  QISConnectorStatus FetchAccessTokenFromRefreshTokenInternal(const std::string& refreshToken,
                                                              std::string& response);
  QISConnectorStatus FetchAccessTokenFromDeviceTokenInternal(const std::string& deviceToken,
                                                             const std::string& deviceId,
                                                             std::string& response);
  QISConnectorStatus FetchAccessTokenForAuthCodeInternal(const std::string& code,
                                                         std::string& response);

  // 0 when a request of `key` may go now, 41 (logged) when the throttle
  // refuses it; always 0 with throttling off.
  QISConnectorStatus ThrottleRequest(const std::string& key, int32_t requestType);
  // "|" + each part + "|", hashed to 64 bits, in decimal.
  static std::string BuildRequestKey(const std::vector<std::string>& parts);
  // A stable 64-bit hash (FNV-1a) of `text` in decimal.
  static std::string HashText(const std::string& text);
  // The status of an error key of the service (39 for any other key).
  static QISConnectorStatus MapQISErrorCode(const std::string& error);
  // The status of a request status that no rule of a response covers.
  static QISConnectorStatus TranslateRequestStatus(HttpRequestStatus status);
  // {"Retry-After": seconds} (JsonCpp's default writer) from the header
  // "Retry-After" (exact name, then lower case) when it holds a number of
  // seconds; false otherwise, `text` then untouched.
  static bool ExtractRetryAfterValueFromQisResponseHeader(const StringPairList& headers,
                                                          std::string& text);
  // The response's "X-DEBUG-ID" (as written, then in lower case, then upper
  // case); empty when absent.
  static std::string GetDebugId(const StringPairList& headers);
  // The network event of an answer other than 200 and 204.
  void ReportNetworkEvent(KvlIngestSubType operation, QISConnectorStatus status, int32_t httpCode,
                          HttpRequestStatus requestStatus, const std::string& path,
                          const std::string& debugId);
  // The one line every sent request writes (Info for request status 0, else
  // Error): method, client id, scope, User-Agent, statuses, debug id.
  void LogHttpResponse(const char* method, HttpRequestStatus requestStatus, int32_t httpCode,
                       const std::string& errorText, const std::string& debugId);
  static void ClearThrottledRequestMap();

  // The process-wide maps. Each operation holds its map's mutex for its own
  // duration; removing a refresh token also removes its access-token entry,
  // holding the refresh map's mutex first. Lookups log at Debug.
  struct AccessTokenEntry {
    std::string accessToken;
    std::string response;  // the token answer it came from
    uint64_t expiry = 0;   // milliseconds since 1970
  };
  struct ProfileEntry {
    std::string profile;
    uint64_t expiry = 0;
  };
  // The refresh-token key of a device token under these settings.
  std::string RefreshTokenKey(const std::string& deviceToken) const;
  static std::string GetRefreshTokenFromMap(const std::string& key);
  static void SetRefreshTokenInMap(const std::string& key, const std::string& refreshToken);
  static void RemoveRefreshTokenFromMap(const std::string& key);
  static AccessTokenEntry GetAccessTokenFromMap(const std::string& refreshToken);
  static void SetAccessTokenInMap(const std::string& refreshToken, const std::string& accessToken,
                                  const std::string& response, uint64_t expiry);
  static void RemoveAccessTokenFromMap(const std::string& refreshToken);
  static void ClearRefreshTokenMap();
  static void ClearAccessTokenMap();
  static bool GetQISProfileFromMap(const std::string& accessToken, ProfileEntry& entry);
  static void SetQISProfileInMap(const std::string& accessToken, const std::string& profile,
                                 uint64_t expiry);
  static void RemoveQISProfileFromMap(const std::string& accessToken);
  static void ClearQISProfileMap();
  struct CacheSizes {
    size_t refreshTokens;
    size_t accessTokens;
    size_t profiles;
    size_t throttleStates;
  };
  static CacheSizes GetCacheSizes();

 protected:
  // Sends `request` and applies the response rules of the token and
  // continue-token requests; `response` receives what they say.
  QISConnectorStatus SendRequest(const QisRequest& request, std::string& response);
  // Sends `request`, with the proxy credentials when stored: the request
  // status (5 when no request could be made) and the answer.
  HttpRequestStatus Exchange(const QisRequest& request, HttpRestResponseData& answer,
                             bool& requestMade);

  const std::string& ClientId() const;
  const std::string& ClientSecret() const;
  const std::string& Scope() const;
  const std::string& BaseUrl() const;
  // The paths of the configured environment's endpoints.
  static std::string ProfilePath();
  static std::string InvalidateTokenPath();
  bool SettingsComplete() const;
  // The application's locale, else "en_US".
  static std::string Locale();
  static std::string UserAgent();
  // "key=value" pairs joined by "&", every value percent-encoded.
  static std::string FormBody(const StringPairList& pairs);
  // The "error" member of a JSON answer; empty when there is none.
  static std::string ErrorTextOf(const std::string& body);
  StringPairList TokenHeaders() const;

 private:
  // The forced exchange behind the two user-info operations: the parsed answer
  // (`parsed` false when it did not parse) and, for 18, the jump workflow.
  QISConnectorStatus ExchangeForUserInfo(const std::string& deviceToken,
                                         const std::string& deviceId,
                                         QISAccessTokenResponse& answer, bool& parsed,
                                         std::string& workflowJson);

  std::unique_ptr<IdentityMgtSystemConfig> config_;
  bool throttlingEnabled_ = false;
};

}  // namespace talvo::kvl::internal
