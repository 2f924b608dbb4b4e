// The access-token operations of QISConnector and the two token maps they
// keep (the maps themselves are in qis_connector_maps.cc).
#include <limits>

#include "signin/foundation/secure_clock.h"
#include "signin/foundation/with_logger.h"
#include "signin/identity/qis_connector.h"

namespace talvo::kvl::internal {
namespace {

uint64_t Now() {
  return SecureClock::GetCurrentTime(0);
}

// now + duration, never wrapping past the end of time.
uint64_t ExpiryAfter(uint64_t duration) {
  // The clock is read once, so the check and the sum use the same instant. The duration is
  // compared with the room left, max - now, because an unsigned sum would already have wrapped:
  // with now at 1000, a duration of 3600 gives 4600, and one above max - 1000 gives max.
  const uint64_t now = Now();
  return duration > std::numeric_limits<uint64_t>::max() - now
             ? std::numeric_limits<uint64_t>::max()
             : now + duration;
}

// The statuses after which an exchange's text is an answer of the service.
bool ServiceAnswered(QISConnectorStatus status) {
  // For any other status the callers return at once, before they write response or parse the text.
  return status == kQisSuccess || status == kQisAccessDenied || (status >= 19 && status <= 40);
}

void LogReturned(const char* what, QISConnectorStatus status) {
  WithLogger("QISConnector", [&](Logger& logger) {
    logger.Info("%s : %s returned : %d", "FetchAccessTokenFromDeviceToken", what, status);
  });
}

}  // namespace

// Tries up to three sources in turn: the kept access token, an exchange of the kept refresh token,
// an exchange of the device token. Refresh tokens are kept under RefreshTokenKey(deviceToken) and
// access tokens under the refresh token, so the second lookup depends on the first. response is
// written only on a cache hit or once the service has answered.
QISConnectorStatus QISConnector::FetchAccessTokenFromDeviceToken(const std::string& deviceToken,
                                                                 const std::string& deviceId,
                                                                 std::string& response,
                                                                 bool forceRefresh) {
  const std::string key = RefreshTokenKey(deviceToken);
  const std::string refreshToken = GetRefreshTokenFromMap(key);
  std::string text;
  QISConnectorStatus status = kQisSuccess;
  if (!refreshToken.empty()) {
    if (!forceRefresh) {
      // The kept text goes into cached and not straight into response, because
      // FetchCachedAccessToken fills it even when the entry has expired.
      std::string accessToken, cached;
      const QISConnectorStatus found = FetchCachedAccessToken(deviceToken, accessToken, cached);
      LogReturned("FetchCachedAccessToken", found);
      if (found == kQisSuccess) {
        response = cached;
        return kQisSuccess;
      }
    }
    // Dropped before the exchange, so that a failed exchange leaves no old access token behind.
    // With forceRefresh the entry may still be valid here, since the lookup was skipped.
    RemoveAccessTokenFromMap(refreshToken);
    status = FetchAccessTokenFromRefreshTokenInternal(refreshToken, text);
  }
  LogReturned("FetchAccessTokenFromRefreshTokenInternal", status);

  // The device token is the fallback when no refresh token was kept or the service denied the
  // exchange. Any other failure skips this step and leaves the refresh token in the map for the
  // next call.
  if (status == kQisAccessDenied || refreshToken.empty()) {
    // Removed before the second exchange, so a denied refresh token is not tried again by a later
    // call even if this exchange fails too.
    RemoveRefreshTokenFromMap(key);
    if (deviceToken.empty())
      return kQisMissingInput;
    status = FetchAccessTokenFromDeviceTokenInternal(deviceToken, deviceId, text);
  }
  if (!ServiceAnswered(status))
    return status;

  response = text;
  QISAccessTokenResponse answer;
  ParseQISFetchAccessTokenResponse(text, answer);  // an answer that does not parse keeps nothing
  // The access token is filed under the refresh token of this answer, not the one that was sent.
  // Without a refresh token there is no key to file it under, so neither map is written.
  if (!answer.refreshToken.empty()) {
    SetRefreshTokenInMap(key, answer.refreshToken);
    // An answer with an error, a zero lifetime or no access token still has its refresh token
    // kept; only the access token entry is left out.
    if (answer.error.empty() && answer.expiresIn != 0 && !answer.accessToken.empty())
      SetAccessTokenInMap(answer.refreshToken, answer.accessToken, text,
                          ExpiryAfter(answer.expiresIn));
  }
  // Tested before the denial, so a denied answer that carries both an error and a jump URL asks
  // for the jump. response already holds the text, from which ExchangeForUserInfo reads the URL.
  if (!answer.error.empty() && !answer.jumpUrl.empty())
    return kQisJumpUrlHandlingRequired;
  if (status == kQisAccessDenied)
    return answer.error.empty() ? kQisInvalidCredentials : MapQISErrorCode(answer.error);
  return status;
}

// Two lookups, device token to refresh token to entry, with no exchange. On failure accessToken
// keeps the caller's value, but response may already hold the text of an expired entry, so it
// counts only with kQisSuccess.
QISConnectorStatus QISConnector::FetchCachedAccessToken(const std::string& deviceToken,
                                                        std::string& accessToken,
                                                        std::string& response) {
  const std::string refreshToken = GetRefreshTokenFromMap(RefreshTokenKey(deviceToken));
  if (refreshToken.empty())
    return kQisOtherFailure;
  const AccessTokenEntry entry = GetAccessTokenFromMap(refreshToken);
  response = entry.response;
  // Valid only while now is strictly before the expiry.
  if (entry.accessToken.empty() || Now() >= entry.expiry) {
    RemoveAccessTokenFromMap(refreshToken);
    return kQisOtherFailure;
  }
  accessToken = entry.accessToken;
  return kQisSuccess;
}

QISConnectorStatus QISConnector::GetCachedAccessToken(const std::string& deviceToken,
                                                      std::string& accessToken) {
  std::string response;
  return FetchCachedAccessToken(deviceToken, accessToken, response);
}

// Here the refresh token comes from the caller; the refresh token map is neither read nor written,
// and a new refresh token goes back through refreshTokenOut for the caller to keep. The access
// token map is shared with the device token path.
QISConnectorStatus QISConnector::FetchAccessTokenForAuthCode(const std::string& code,
                                                             const std::string& refreshToken,
                                                             std::string& response,
                                                             std::string& refreshTokenOut,
                                                             uint64_t& expiresIn) {
  QISConnectorStatus status = kQisSuccess;
  std::string text;
  bool exchanged = false;
  if (!refreshToken.empty()) {
    const AccessTokenEntry entry = GetAccessTokenFromMap(refreshToken);
    // The kept text passes through the same parsing below as a fresh answer, so both fill the
    // outputs alike.
    text = entry.response;
    expiresIn = entry.expiry;
    // An entry whose expiry is now is still used here.
    if (entry.expiry < Now()) {
      RemoveAccessTokenFromMap(refreshToken);
      status = FetchAccessTokenFromRefreshTokenInternal(refreshToken, text);
      exchanged = true;
    }
  }
  // The code is needed only without a refresh token or after a denial, so it may be empty as long
  // as the refresh token serves.
  if (status == kQisAccessDenied || refreshToken.empty()) {
    if (code.empty())
      return kQisMissingInput;
    status = FetchAccessTokenForAuthCodeInternal(code, text);
    exchanged = true;
  }
  if (!ServiceAnswered(status))
    return status;

  response = text;
  QISAccessTokenResponse answer;
  ParseQISFetchAccessTokenResponse(text, answer);
  if (!answer.refreshToken.empty())
    refreshTokenOut = answer.refreshToken;
  // The lifetime stated in the text replaces the absolute expiry copied from the entry above;
  // ExpiryAfter needs the duration.
  expiresIn = answer.expiresIn;
  // Only an exchange writes the map: storing a kept entry again would push its
  // expiry out on every call and serve it long after it really expired.
  if (exchanged && !answer.refreshToken.empty() && !answer.accessToken.empty() &&
      answer.expiresIn != 0 && answer.error.empty())
    SetAccessTokenInMap(answer.refreshToken, answer.accessToken, text,
                        ExpiryAfter(answer.expiresIn));
  if (!answer.error.empty() && !answer.jumpUrl.empty())
    return kQisJumpUrlHandlingRequired;
  // A denial goes back as kQisAccessDenied here, while FetchAccessTokenFromDeviceToken turns it
  // into a more specific status.
  return status;
}

// The shared step of the two methods below. They copy their result out only when parsed is true,
// so a failed exchange or an unreadable answer leaves the caller's object as it was.
QISConnectorStatus QISConnector::ExchangeForUserInfo(const std::string& deviceToken,
                                                     const std::string& deviceId,
                                                     QISAccessTokenResponse& answer, bool& parsed,
                                                     std::string& workflowJson) {
  std::string text;
  // This class's own exchange, forced: a kept access token is never used here,
  // a kept refresh token is.
  const QISConnectorStatus status =
      QISConnector::FetchAccessTokenFromDeviceToken(deviceToken, deviceId, text, true);
  parsed = false;
  if (status != kQisSuccess && status != kQisJumpUrlHandlingRequired)
    return status;
  // The exchange hands back only text, so it is parsed again here to reach the single fields.
  parsed = ParseQISFetchAccessTokenResponse(text, answer) == kQisSuccess;
  if (status == kQisJumpUrlHandlingRequired) {
    // workflowJson is touched only for a jump; with any other status it keeps the caller's value.
    workflowJson.clear();
    BuildJumpUrlWorkflowJson(answer.jumpUrl, answer.redirectUri, workflowJson);
  }
  return status;
}

QISConnectorStatus QISConnector::FetchAccessTokenOrJumpWorkflow(const std::string& deviceToken,
                                                                const std::string& deviceId,
                                                                std::string& accessToken,
                                                                std::string& workflowJson) {
  QISAccessTokenResponse answer;
  bool parsed = false;
  const QISConnectorStatus status =
      ExchangeForUserInfo(deviceToken, deviceId, answer, parsed, workflowJson);
  if (parsed)
    accessToken = answer.accessToken;
  return status;
}

QISConnectorStatus QISConnector::FetchAccessTokenWithUserInfo(const std::string& deviceToken,
                                                              const std::string& deviceId,
                                                              QISAccessTokenResponse& response,
                                                              std::string& workflowJson) {
  QISAccessTokenResponse answer;
  bool parsed = false;
  const QISConnectorStatus status =
      ExchangeForUserInfo(deviceToken, deviceId, answer, parsed, workflowJson);
  if (parsed)
    response = answer;
  return status;
}

}  // namespace talvo::kvl::internal
