/*
 * Turns the connector's settings and a caller's tokens into form POSTs to the identity service,
 * and its answers into status codes and texts. A fetch method checks its preconditions and asks
 * the throttle, a Build...Request method assembles path, body and headers, and SendRequest posts
 * the result through Exchange and sorts the outcome by request status and HTTP code. Fetching
 * hands back raw JSON text; callers pass it to the Parse methods, and a jump URL found there can
 * go on to BuildJumpUrlWorkflowJson. Throttle states sit in a process-wide map behind its mutex,
 * so connectors share them.
 */
#include "signin/identity/qis_connector.h"

#include <json/json.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>

#include "signin/foundation/json_text.h"
#include "signin/foundation/kvl_ingest_event.h"
#include "signin/foundation/kvl_lib_context.h"
#include "signin/foundation/signin_string_utils.h"
#include "signin/foundation/throttling.h"
#include "signin/foundation/url_encoding.h"
#include "signin/foundation/with_logger.h"
#include "signin/identity/kvl_common_lib.h"
#include "signin/identity/qis_connector_maps.h"
#include "signin/transport/http_request.h"
#include "signin/transport/storage_manager.h"

namespace talvo::kvl::internal {
namespace {

constexpr char kLogName[] = "QISConnector";
constexpr char kFormContentType[] = "application/x-www-form-urlencoded";
constexpr int32_t kRequestTimeoutSeconds = 60;

// Gives the settings accessors something to refer to when there is no config. They return
// references, so the empty string has to outlive the call; a local or temporary one would dangle.
const std::string& Empty() {
  static const std::string empty;
  return empty;
}

// Asks the library context for an endpoint configuration on every call and hands ownership to the
// caller. Used as a temporary, the object dies at the end of the full expression, so keep path
// texts by value, never as references into it.
std::unique_ptr<TalvoEndpointConfig> Endpoints() {
  return KvlLibContext::GetInstance()->CreateEndpointConfig();
}

// Picks the throttle limits by request type. An unknown type is no error: it gets the default
// settings.
ThrottlingConfig SettingsOfType(int32_t requestType) {
  const QisThrottlingConfig* config = QisThrottlingConfig::GetInstance();
  switch (requestType) {
    case kQisRequestTypeProfile:
      return config->GetProfileSettings();
    case kQisRequestTypeAccessToken:
      return config->GetAccessTokenSettings();
    case kQisRequestTypeContinueToken:
      return config->GetContinueTokenSettings();
    default:
      return config->GetDefaultSettings();
  }
}

}  // namespace

QISConnector::QISConnector(std::unique_ptr<IdentityMgtSystemConfig> config)
    : config_(std::move(config)) {
  // The process-wide maps exist before any connector uses them.
  qis_maps::Throttled();
  qis_maps::RefreshTokens();
  qis_maps::AccessTokens();
  qis_maps::Profiles();
}

// Both branches of the conditional are lvalues, so the reference binds to the member or to the
// static empty string and no temporary is made. The three accessors below work the same way. The
// reference into config_ is good for as long as the connector lives.
const std::string& QISConnector::ClientId() const {
  return config_ ? config_->clientId : Empty();
}

const std::string& QISConnector::ClientSecret() const {
  return config_ ? config_->clientSecret : Empty();
}

const std::string& QISConnector::Scope() const {
  return config_ ? config_->scope : Empty();
}

const std::string& QISConnector::BaseUrl() const {
  return config_ ? config_->baseUrl : Empty();
}

std::string QISConnector::ProfilePath() {
  return Endpoints()->GetQisProfilePath();
}

std::string QISConnector::InvalidateTokenPath() {
  return Endpoints()->GetQisInvalidateTokenPath();
}

// The base URL is not part of this check. A connector without config fails it because its texts
// read empty, which makes the token exchanges answer 1 before they touch the throttle or the
// network.
bool QISConnector::SettingsComplete() const {
  return !ClientId().empty() && !ClientSecret().empty() && !Scope().empty();
}

std::string QISConnector::Locale() {
  const auto runtime = KvlLibContext::GetInstance()->GetRuntimeConfig();
  if (runtime && !runtime->appLocale.empty())
    return runtime->appLocale;
  return "en_US";
}

std::string QISConnector::UserAgent() {
  const auto config = KvlLibContext::GetInstance()->GetAppConfig();
  return config ? config->GetUserAgent() : std::string();
}

// Builds both POST bodies and the query part of the authorise and logout addresses. Keys are
// written as they are, so pass only names that need no encoding. A pair with an empty value is
// still written: {"a","1"},{"b",""} gives "a=1&b=". Leaving a parameter out is the caller's job,
// as BuildContinueTokenRequest does.
std::string QISConnector::FormBody(const StringPairList& pairs) {
  std::string body;
  for (const auto& [key, value] : pairs) {
    if (!body.empty())
      body += '&';
    body += key;
    body += '=';
    UrlEncode(value.c_str(), body);
  }
  return body;
}

// An empty body, text that does not parse and an "error" that is no string all read as empty text.
// For a 400 answer, MapQISErrorCode turns that empty text into 39.
std::string QISConnector::ErrorTextOf(const std::string& body) {
  Json::Value root;
  if (body.empty() || !ParseJsonText(body, root))
    return {};
  const Json::Value* error = FindJsonMember(root, "error");
  return error && error->isString() ? error->asString() : std::string();
}

// Shared by the three token-endpoint requests. The continue-token request builds its own list,
// because it names the target client in X-QIS-ClientId and sends no Connection header.
StringPairList QISConnector::TokenHeaders() const {
  return {{"Content-Type", kFormContentType},
          {"X-QIS-ClientId", ClientId()},
          {"Connection", "close"},
          {"User-Agent", UserAgent()}};
}

// The multiplication is meant to wrap modulo 2^64, which unsigned arithmetic defines. Empty text
// gives the starting value, "14695981039346656037".
std::string QISConnector::HashText(const std::string& text) {
  uint64_t hash = 14695981039346656037ULL;
  // Reading the bytes as unsigned char keeps values above 127 from being sign-extended into the
  // upper bits, so the hash does not depend on whether the platform's char is signed.
  for (unsigned char byte : text) {
    hash ^= byte;
    hash *= 1099511628211ULL;
  }
  return std::to_string(hash);
}

// The separators keep neighbouring parts apart: {"a","bc"} becomes "|a|bc|" and {"ab","c"} becomes
// "|ab|c|", where plain joining would give "abc" for both. Order counts, so callers have to list
// the parts the same way each time. ThrottleRequest logs the key; with the hash, the tokens and
// the client secret do not appear there as text.
std::string QISConnector::BuildRequestKey(const std::vector<std::string>& parts) {
  std::string text = "|";
  for (const std::string& part : parts)
    text += part + "|";
  return HashText(text);
}

// Keys are compared exactly, case included. Two listed keys share 39 with the fallback, so 39
// alone does not tell a refused login from an error text that is unknown or empty. The table is
// built on first use and only read afterwards.
QISConnectorStatus QISConnector::MapQISErrorCode(const std::string& error) {
  static const std::map<std::string, QISConnectorStatus> kKeys = {
      {"invalid_credentials", 39},
      {"login_deny", 39},
      {"invalid_client", 19},
      {"invalid_scope", 23},
      {"unauthorized_client", 21},
      {"unsupported_grant_type", 24},
      {"invalid_grant", 20},
      {"access_denied", 3},
      {"access_denied_non_t1", 37},
      {"access_denied_t1", 38},
      {"unsupported_response_type", 22},
      {"ride_TalvoID_acct_password_update", 34},
      {"ride_TalvoID_acct_dob_age", 36},
      {"ride_TalvoID_subs_no_sub", 33},
      {"ride_TalvoID_acct_migrate", 35},
      {"ride_TalvoID_subs_actreq", 32},
      {"ride_TalvoID_acct_actreq", 30},
      {"ride_TalvoID_acct_disabled", 31},
      {"ride_TalvoID_acct_evs", 29},
      {"ride_TalvoID_acct_terms", 28},
      {"bad_request", 26},
      {"invalid_request", 25},
  };
  const auto it = kKeys.find(error);
  return it == kKeys.end() ? kQisInvalidCredentials : it->second;
}

// SendRequest comes here once its own rules have not matched, so 0 does not arrive from there. A
// status without a case, such as 12 with an HTTP code other than 400, ends as kQisOtherFailure.
QISConnectorStatus QISConnector::TranslateRequestStatus(HttpRequestStatus status) {
  switch (status) {
    case 1:
      return kQisMissingInput;
    case 2:
      return kQisInvalidUrl;
    case 3:
    case 4:
      return kQisNetworkError;
    case 5:
      return kQisInternalFailure;
    case 6:
      return kQisTimedOut;
    case 7:
      return kQisRequestCancelled;
    case 8:
      return kQisProxyAuthenticationRequired;
    case 9:
      return kQisUnauthorized;
    case 14:
      return kQisRetryLater;
    default:
      return kQisOtherFailure;
  }
}

bool QISConnector::ExtractRetryAfterValueFromQisResponseHeader(const StringPairList& headers,
                                                               std::string& text) {
  std::string value;
  if (!FindHeaderValue(headers, "Retry-After", value) &&
      !FindHeaderValue(headers, "retry-after", value))
    return false;
  // As strtoull reads it: leading blanks, a sign, then digits.
  const char* start = value.c_str();
  char* end = nullptr;
  errno = 0;
  const unsigned long long seconds = std::strtoull(start, &end, 10);
  // No digits were read. A Retry-After given as a date, such as one starting with "Wed", stops
  // here and counts as no value, whereas "120" goes on as 120.
  if (end == start)
    return false;
  Json::Value root(Json::objectValue);
  root["Retry-After"] = Json::UInt64(seconds);
  text = WriteJsonText(root);
  WithLogger(kLogName, [&](Logger& logger) {
    logger.Error("", "%s : Got http error 429/503 with Retry-After %s",
                 "ExtractRetryAfterValueFromQisResponseHeader", text.c_str());
  });
  return true;
}

std::string QISConnector::GetDebugId(const StringPairList& headers) {
  std::string value;
  if (FindHeaderValue(headers, "X-DEBUG-ID", value) ||
      FindHeaderValue(headers, "x-debug-id", value))
    return value;
  return {};
}

// The HTTP code alone decides whether an event is sent. A request that failed without an HTTP
// answer is therefore reported too, with whatever code the answer structure holds.
void QISConnector::ReportNetworkEvent(KvlIngestSubType operation, QISConnectorStatus status,
                                      int32_t httpCode, HttpRequestStatus requestStatus,
                                      const std::string& path, const std::string& debugId) {
  if (httpCode == 200 || httpCode == 204)
    return;
  KvlIngestNetworkEvent::Send(operation, ClientId(), Scope(),
                              KvlCommonLib::MapQISConnectorStatus(status), httpCode, requestStatus,
                              path, debugId);
}

// The request status picks the level, not the HTTP code. The error text is the "error" member that
// ErrorTextOf found, not the body, and it goes into the Error line only.
void QISConnector::LogHttpResponse(const char* method, HttpRequestStatus requestStatus,
                                   int32_t httpCode, const std::string& errorText,
                                   const std::string& debugId) {
  const std::string userAgent = UserAgent();
  WithLogger(kLogName, [&](Logger& logger) {
    if (requestStatus != 0)
      logger.Error("",
                   "%s -> %s : ERROR - clientId: %s | Scope: %s | UserAgent: %s | "
                   "HttpRequestStatus: %d | HttpResponseCode: %d | X-Debug-Id: %s | "
                   "HttpResponseError: %s",
                   method, "LogHttpResponse", ClientId().c_str(), Scope().c_str(),
                   userAgent.c_str(), requestStatus, httpCode, debugId.c_str(), errorText.c_str());
    else
      logger.Info(
          "%s -> %s : clientId: %s | ScopeId: %s | UserAgent: %s | HttpRequestStatus: %d | "
          "HttpResponseCode: %d | X-Debug-Id: %s",
          method, "LogHttpResponse", ClientId().c_str(), Scope().c_str(), userAgent.c_str(),
          requestStatus, httpCode, debugId.c_str());
  });
}

// The first request of a key only creates its state and is let through; from the second on, the
// state itself decides, using the limits of the request type. With throttling off the map is not
// touched, so requests made meanwhile do not count once it is switched on.
QISConnectorStatus QISConnector::ThrottleRequest(const std::string& key, int32_t requestType) {
  if (!throttlingEnabled_)
    return kQisSuccess;
  bool allowed = true;
  {
    // Finding, creating and validating the state happen under one lock, so two threads with the
    // same new key cannot both take the first-request path. The block ends before logging, which
    // keeps the mutex free during that work.
    qis_maps::ThrottledRequestMap& map = qis_maps::Throttled();
    std::lock_guard lock(map.mutex);
    // operator[] inserts a null pointer for a new key, and the reference lets the assignment below
    // fill that entry in place. The reference must not be used once the lock is gone.
    std::shared_ptr<ThrottledRequestState>& state = map.states[key];
    if (!state)
      state = std::make_shared<ThrottledRequestState>(key, requestType);
    else
      allowed = state->ValidateNextRequest(SettingsOfType(requestType));
  }
  if (allowed)
    return kQisSuccess;
  WithLogger("KvlCommonLib", [&](Logger& logger) {
    logger.Error("",
                 "%s : Error returned %d: Too many similar request for same request key: %s "
                 "Type: %d",
                 "ThrottleRequest", kQisThrottled, key.c_str(), requestType);
  });
  return kQisThrottled;
}

HttpRequestStatus QISConnector::Exchange(const QisRequest& request, HttpRestResponseData& answer,
                                         bool& requestMade) {
  const std::unique_ptr<HttpRequest> http = HttpRestConnectorForPost(
      ConcatStrings(BaseUrl(), request.path), request.headers, {}, request.body);
  // The returned 5 cannot tell a request that was never created from a transport that itself
  // reports 5, so this flag carries the difference to SendRequest.
  requestMade = http != nullptr;
  if (!http)
    return 5;
  if (StorageManagerPtr storage = KvlLibContext::GetInstance()->CreateStorageManager()) {
    std::string user, password;
    // Here 0 means that credentials were found. With any other result, or without a storage
    // manager, the request goes out with no proxy credentials set.
    if (storage->GetProxyCredentials(user, password) == 0)
      http->SetProxyCredentials(user, password);
  }
  int32_t timeout = kRequestTimeoutSeconds;
  return HttpRequest::SendHttpRequestSync(http.get(), answer, timeout, request.retries);
}

// Sorts the outcome by the pair of request status and HTTP code. `response` is written for a 200,
// a 400 and the two retry-later pairs; in other cases it keeps its former content, which is why
// the token exchanges empty it beforehand.
QISConnectorStatus QISConnector::SendRequest(const QisRequest& request, std::string& response) {
  HttpRestResponseData answer;
  bool requestMade = false;
  const HttpRequestStatus w = Exchange(request, answer, requestMade);
  // Nothing was sent, so this path returns without a network event or a response line in the log.
  if (!requestMade) {
    if (!request.refreshExchange)
      WithLogger(kLogName, [&](Logger& logger) {
        logger.Fatal("", "HttpRequest instance not found in %s", request.method);
      });
    return kQisInternalFailure;
  }
  const int32_t h = answer.responseCode;
  const std::string errorText = ErrorTextOf(answer.body);
  QISConnectorStatus status;
  // Request status 0 counts as success whatever the HTTP code, but a body is handed over only for
  // 200. A 204 gives status 0 and, in a token exchange, an empty `response`, which the parser then
  // answers with 1.
  if (w == 0) {
    if (h == 200)
      response = answer.body;
    status = kQisSuccess;
  } else if (w == 12 && h == 400) {
    response = answer.body;
    // A refused refresh token gives 3 whatever error the service named, so callers have one value
    // to test. The body is still handed over, and the error text still reaches the log through
    // LogHttpResponse.
    if (request.refreshExchange) {
      status = kQisAccessDenied;
    } else {
      WithLogger(kLogName, [&](Logger& logger) {
        logger.Error("", "%s : Got http error 400 with Error response %s", request.method,
                     errorText.c_str());
      });
      // For example, a body of {"error":"invalid_grant"} gives 20.
      status = MapQISErrorCode(errorText);
    }
  } else if ((w == 14 && h == 429) || (w == 15 && h == 503)) {
    // On these two pairs `response` carries the wait time instead of the service's body: a header
    // of "30" gives a JSON object whose "Retry-After" is 30. Without a usable number it is
    // emptied, so that no older text is taken for a wait time.
    if (!ExtractRetryAfterValueFromQisResponseHeader(answer.headers, response))
      response.clear();
    status = kQisRetryLater;
  } else {
    if (!request.refreshExchange)
      WithLogger(kLogName, [&](Logger& logger) {
        logger.Error("", "%s : Http error %d occurred with Error response %s", request.method, h,
                     errorText.c_str());
      });
    // Request status 14 with a code other than 429 also becomes kQisRetryLater here, but then
    // `response` holds no wait time.
    status = TranslateRequestStatus(w);
  }
  // Every request that was made passes through here, successful or not; ReportNetworkEvent itself
  // drops 200 and 204.
  const std::string debugId = GetDebugId(answer.headers);
  ReportNetworkEvent(request.operation, status, h, w, request.path, debugId);
  LogHttpResponse(request.method, w, h, errorText, debugId);
  return status;
}

QisRequest QISConnector::BuildRefreshTokenRequest(const std::string& refreshToken) const {
  QisRequest request{.method = "FetchAccessTokenFromRefreshTokenInternal",
                     .path = Endpoints()->GetQisTokenPath()};
  request.body = FormBody({{"grant_type", "refresh_token"},
                           {"refresh_token", refreshToken},
                           {"client_id", ClientId()},
                           {"client_secret", ClientSecret()},
                           {"scope", Scope()},
                           {"locale", Locale()}});
  request.headers = TokenHeaders();
  request.retries = 2;
  // Makes SendRequest answer 3 to a 400 and skip its own error lines. The line from
  // LogHttpResponse is written all the same.
  request.refreshExchange = true;
  return request;
}

QisRequest QISConnector::BuildDeviceTokenRequest(const std::string& deviceToken,
                                                 const std::string& deviceId) const {
  QisRequest request{.method = "FetchAccessTokenFromDeviceTokenInternal",
                     .path = Endpoints()->GetQisTokenPath()};
  request.body = FormBody({{"grant_type", "device"},
                           {"device_id", deviceId},
                           {"device_token", deviceToken},
                           {"client_id", ClientId()},
                           {"client_secret", ClientSecret()},
                           {"scope", Scope()},
                           {"locale", Locale()}});
  request.headers = TokenHeaders();
  request.retries = 2;
  return request;
}

// Unlike the other two token requests, this one sends no locale and leaves retries at 0. An OAuth
// authorisation code is meant for a single use, so sending it again after a lost answer could be
// refused.
QisRequest QISConnector::BuildAuthCodeRequest(const std::string& code) const {
  QisRequest request{.method = "FetchAccessTokenForAuthCodeInternal",
                     .path = Endpoints()->GetQisTokenPath()};
  request.body = FormBody({{"grant_type", "authorization_code"},
                           {"code", code},
                           {"client_id", ClientId()},
                           {"client_secret", ClientSecret()},
                           {"scope", Scope()}});
  request.headers = TokenHeaders();
  return request;
}

QisRequest QISConnector::BuildContinueTokenRequest(const std::string& accessToken,
                                                   const std::string& targetClientId,
                                                   const std::string& targetScope,
                                                   const std::string& targetRedirectUri,
                                                   const std::string& targetResponseType) const {
  StringPairList pairs = {{"bearer_token", accessToken},
                          {"target_client_id", targetClientId},
                          {"client_id", ClientId()}};
  // FormBody would send an empty value as "target_redirect_uri=", so the three optional texts are
  // added only when they hold something.
  if (!targetRedirectUri.empty())
    pairs.emplace_back("target_redirect_uri", targetRedirectUri);
  if (!targetScope.empty())
    pairs.emplace_back("target_scope", targetScope);
  if (!targetResponseType.empty())
    pairs.emplace_back("target_response_type", targetResponseType);
  pairs.emplace_back("locale", Locale());
  QisRequest request{.method = "FetchContinueToken", .path = Endpoints()->GetQisJumpTokenPath()};
  request.body = FormBody(pairs);
  // The header names the target client, while "client_id" in the body names this connector's own
  // client.
  request.headers = {{"Content-Type", kFormContentType},
                     {"X-QIS-ClientId", targetClientId},
                     {"User-Agent", UserAgent()}};
  // The default operation is the access-token one; without this line a failure would be reported
  // under the wrong kind of network event.
  request.operation = KvlIngestSubType::GetQisContinueToken;
  return request;
}

// `refreshToken` and `response` must be different strings: clearing the response would otherwise
// wipe the token before it is sent. The same holds for the inputs of the two exchanges below.
QISConnectorStatus QISConnector::FetchAccessTokenFromRefreshTokenInternal(
    const std::string& refreshToken, std::string& response) {
  // A stale text must never pass for this exchange's answer.
  response.clear();
  if (!SettingsComplete())
    return kQisMissingInput;
  // Settings are checked first, so a call with incomplete ones does not count against the
  // throttle. The key covers token and settings, which lets connectors with equal settings share
  // one state for the same token.
  if (ThrottleRequest(BuildRequestKey({refreshToken, ClientId(), ClientSecret(), Scope()}),
                      kQisRequestTypeAccessToken) == kQisThrottled)
    return kQisThrottled;
  return SendRequest(BuildRefreshTokenRequest(refreshToken), response);
}

QISConnectorStatus QISConnector::FetchAccessTokenFromDeviceTokenInternal(
    const std::string& deviceToken, const std::string& deviceId, std::string& response) {
  response.clear();
  if (!SettingsComplete())
    return kQisMissingInput;
  // The device id is not in the key: calls with the same device token and different ids share one
  // throttle state. The id is checked only after this, so a call without one has already been
  // counted.
  if (ThrottleRequest(BuildRequestKey({deviceToken, ClientId(), ClientSecret(), Scope()}),
                      kQisRequestTypeAccessToken) == kQisThrottled)
    return kQisThrottled;
  if (deviceId.empty()) {
    WithLogger(kLogName, [](Logger& logger) {
      logger.Error("", "Device ID not found in %s", "FetchAccessTokenFromDeviceTokenInternal");
    });
    return kQisInternalFailure;
  }
  return SendRequest(BuildDeviceTokenRequest(deviceToken, deviceId), response);
}

// This exchange does not ask the throttle, so 41 is never its answer.
QISConnectorStatus QISConnector::FetchAccessTokenForAuthCodeInternal(const std::string& code,
                                                                     std::string& response) {
  response.clear();
  if (!SettingsComplete())
    return kQisMissingInput;
  return SendRequest(BuildAuthCodeRequest(code), response);
}

// Does not check the connector's own settings and does not empty `response`. When throttled, or
// after a network failure, the caller's old text is still there, so go by the status before
// reading it. The body of a 400 answer is stored as well.
QISConnectorStatus QISConnector::FetchContinueToken(const std::string& accessToken,
                                                    const std::string& targetClientId,
                                                    const std::string& targetScope,
                                                    const std::string& targetRedirectUri,
                                                    const std::string& targetResponseType,
                                                    std::string& response) {
  if (ThrottleRequest(BuildRequestKey({accessToken, targetClientId, targetRedirectUri, targetScope,
                                       targetResponseType}),
                      kQisRequestTypeContinueToken) == kQisThrottled)
    return kQisThrottled;
  return SendRequest(BuildContinueTokenRequest(accessToken, targetClientId, targetScope,
                                               targetRedirectUri, targetResponseType),
                     response);
}

// Status 0 says only that the text was a JSON object. An answer such as {"error":"invalid_grant"}
// also gives 0, with the error filled in and the tokens empty, so callers have to look at the
// members.
QISConnectorStatus QISConnector::ParseQISFetchAccessTokenResponse(
    const std::string& text, QISAccessTokenResponse& response) {
  if (text.empty())
    return kQisMissingInput;
  Json::Value root;
  if (!ParseJsonText(text, root) || !root.isObject()) {
    WithLogger(kLogName, [](Logger& logger) {
      logger.Error("", "%s : Parsing Failed", "ParseQISFetchAccessTokenResponse");
    });
    return kQisResponseNotParsable;
  }
  auto text_of = [&root](const char* name) {
    const Json::Value* member = FindJsonMember(root, name);
    return member && member->isString() ? member->asString() : std::string();
  };
  // Members are gathered in a local object and moved out at the end, so a failed parse leaves the
  // caller's `response` as it was.
  QISAccessTokenResponse read;
  read.accessToken = text_of("access_token");
  read.refreshToken = text_of("refresh_token");
  read.error = text_of("error");
  read.jumpUrl = text_of("jump");
  const Json::Value* expiresIn = FindJsonMember(root, "expires_in");
  // The type test comes first because JsonCpp's asUInt64 raises an error for values it cannot
  // convert. A number sent as text, such as "3600", reads as 0.
  read.expiresIn = expiresIn && expiresIn->isUInt64() ? expiresIn->asUInt64() : 0;
  read.redirectUri = text_of("redirect_uri");
  read.userId = text_of("userId");
  const Json::Value* authId = FindJsonMember(root, "authId");
  // Needs userId to be read already. The fallback applies when "authId" is absent or no string; an
  // empty string in the answer is kept as empty.
  read.authId = authId && authId->isString() ? authId->asString() : read.userId;
  read.firstName = text_of("first_name");
  read.lastName = text_of("last_name");
  read.email = text_of("email");
  read.countryCode = text_of("countryCode");
  read.displayName = text_of("displayName");
  read.accountType = text_of("account_type");
  response = std::move(read);
  return kQisSuccess;
}

// An object without a "jump" text still gives 0 and empties `jumpUrl`; BuildJumpUrlWorkflowJson
// then refuses that empty URL with 6. On 1 and 12 `jumpUrl` is left alone.
QISConnectorStatus QISConnector::ParseQISFetchContinueTokenResponse(const std::string& text,
                                                                    std::string& jumpUrl) {
  if (text.empty())
    return kQisMissingInput;
  Json::Value root;
  if (!ParseJsonText(text, root) || !root.isObject()) {
    WithLogger(kLogName, [](Logger& logger) {
      logger.Error("", "%s : Parsing Failed", "ParseQISFetchContinueTokenResponse");
    });
    return kQisResponseNotParsable;
  }
  const Json::Value* jump = FindJsonMember(root, "jump");
  jumpUrl = jump && jump->isString() ? jump->asString() : std::string();
  return kQisSuccess;
}

QISConnectorStatus QISConnector::BuildJumpUrlWorkflowJson(const std::string& jumpUrl,
                                                          const std::string& interceptUrl,
                                                          std::string& workflowJson) {
  if (jumpUrl.empty())
    return kQisInvalidUrl;
  std::string intercept = interceptUrl;
  // Only the default gets the added "/"; an address given by the caller is used unchanged. Without
  // an application configuration the default is just "/".
  if (intercept.empty()) {
    const auto config = KvlLibContext::GetInstance()->GetAppConfig();
    intercept = (config ? config->GetRedirectUri() : std::string()) + "/";
  }
  // The same size serves as initial, minimum and maximum, which pins the window at 800 by 600.
  // Each assignment below stores its own copy.
  Json::Value dimensions(Json::objectValue);
  dimensions["height"] = 600;
  dimensions["width"] = 800;
  Json::Value root(Json::objectValue);
  root["chainedWorkflow"] = false;
  root["entryUrl"] = jumpUrl;
  root["id"] = "jump_url_handling_required";
  root["initialContent"] = "Loading...";
  root["initialDimensions"] = dimensions;
  root["instanceId"] = "c41ae83e-fb49-4159-8d3d-55ee830e4319";
  root["interceptUrl"] = intercept;
  root["maxDimensions"] = dimensions;
  root["minDimensions"] = dimensions;
  root["retryOnAbort"] = false;
  root["type"] = "EMBEDDED_BROWSER_WORKFLOW";
  root["version"] = "1";
  Json::StreamWriterBuilder oneLine;
  // An empty indentation makes JsonCpp leave out line breaks, which keeps the document on one
  // line. JsonCpp writes object members sorted by name, so the order of the assignments above does
  // not show in the text.
  oneLine["indentation"] = "";
  workflowJson = Json::writeString(oneLine, root);
  return kQisSuccess;
}

std::string QISConnector::BuildDeviceAuthorizeUrl(const std::string& deviceId) {
  return ConcatStrings(BaseUrl(), Endpoints()->GetQisAuthorizePath()) + "?" +
         FormBody({{"client_id", ClientId()},
                   {"response_type", "device"},
                   {"device_id", deviceId},
                   {"prompt", "none"}});
}

// The redirect address goes in without the "/" that the default intercept of the jump workflow
// adds. With no application configuration the parameter is still present, as "redirect_uri=".
std::string QISConnector::BuildLogoutUrl() {
  const auto config = KvlLibContext::GetInstance()->GetAppConfig();
  return ConcatStrings(BaseUrl(), Endpoints()->GetQisLogoutPath()) + "?" +
         FormBody({{"client_id", ClientId()},
                   {"redirect_uri", config ? config->GetRedirectUri() : std::string()},
                   {"prompt", "none"}});
}

}  // namespace talvo::kvl::internal
