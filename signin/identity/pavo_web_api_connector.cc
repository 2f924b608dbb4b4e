/*
 * Turns a token or client id and a body into one POST to a workflow endpoint and reduces the
 * outcome to a small status code. A builder fills a PavoRequest with path, headers, event subtype
 * and fallback code; the private Post sends it, logs the request id, reports a network event where
 * due and lets MapOutcome choose the result. The connector itself holds just the base URL: the
 * client id, endpoint paths and proxy credentials come from the KvlLibContext singleton during
 * each call.
 */
#include "signin/identity/pavo_web_api_connector.h"

#include "signin/foundation/kvl_ingest_event.h"
#include "signin/foundation/kvl_lib_context.h"
#include "signin/foundation/request_headers.h"
#include "signin/foundation/signin_string_utils.h"
#include "signin/foundation/with_logger.h"
#include "signin/transport/http_request.h"
#include "signin/transport/storage_manager.h"

namespace talvo::kvl::internal {
namespace {

constexpr int32_t kRequestTimeoutSeconds = 60;
// All four operations report this one error code in their events; the event subtype tells them
// apart.
constexpr KvlStatusCode kWorkflowFailure = KvlStatusCode::ErrorFetchingWorkflow;  // 232

// A missing app configuration yields an empty id, not an error, so the headers are still built.
std::string ConfiguredClientId() {
  const auto config = KvlLibContext::GetInstance()->GetAppConfig();
  return config ? config->GetClientId() : std::string();
}

// Both branches give the same list, except that a token puts Authorization in front of it.
StringPairList AuthorisedOrCommon(const std::string& accessToken) {
  StringPairList headers;
  if (accessToken.empty())
    BuildCommonHeaders(headers, ConfiguredClientId(), "", "");
  else
    BuildAuthorizedHeaders(headers, accessToken, ConfiguredClientId(), {});
  return headers;
}

// The returned object dies at the end of the calling statement, so the builders keep the path as a
// string of their own.
std::unique_ptr<TalvoEndpointConfig> Endpoints() {
  return KvlLibContext::GetInstance()->CreateEndpointConfig();
}

}  // namespace

PavoRequest PavoWebAPIConnector::BuildErrorNotificationRequest(
    const std::string& accessToken) const {
  return {.method = "PostErrorNotification",
          .path = Endpoints()->GetErrorNotificationWorkflowPath(),
          .headers = AuthorisedOrCommon(accessToken),
          .operation = KvlIngestSubType::GetErrorWF,
          .otherFailure = 9};
}

// Takes the authorised headers whatever the token is; there is no switch to the common ones as in
// AuthorisedOrCommon.
PavoRequest PavoWebAPIConnector::BuildManageAccountRequest(const std::string& accessToken) const {
  StringPairList headers;
  BuildAuthorizedHeaders(headers, accessToken, ConfiguredClientId(), {});
  return {.method = "PostManageAccount",
          .path = Endpoints()->GetManageAccountWorkflowPath(),
          .headers = std::move(headers),
          .operation = KvlIngestSubType::GetManageAccountWF,
          .otherFailure = 10};
}

PavoRequest PavoWebAPIConnector::BuildAlternateUserRequest(const std::string& clientId) const {
  StringPairList headers;
  BuildCommonHeaders(headers, clientId, "", "");
  return {.method = "PostAlternateUser",
          .path = Endpoints()->GetAlternateUserWorkflowPath(),
          .headers = std::move(headers),
          .operation = KvlIngestSubType::GetAltSigninWF,
          .otherFailure = 11};
}

PavoRequest PavoWebAPIConnector::BuildAdhocWorkflowRequest(const std::string& accessToken) const {
  StringPairList headers = AuthorisedOrCommon(accessToken);
  // Appended last, so it ends the list with or without a token. With an empty token the pair has
  // an empty value and needs the sendEmptyHeaders flag below.
  AppendHeader("x-user-token", accessToken, headers);
  return {.method = "PostAdhocWorkflow",
          .path = Endpoints()->GetAdhocWorkflowPath(),
          .headers = std::move(headers),
          .operation = KvlIngestSubType::GetAdhocWF,
          .otherFailure = 8,
          .sendEmptyHeaders = true};
}

PavoConnectorStatus PavoWebAPIConnector::MapOutcome(int32_t requestStatus, int32_t httpCode,
                                                    PavoConnectorStatus otherFailure) {
  // The HTTP code counts only under status 0, so (0, 204, 9) gives 9, while (9, -1, 8) gives 2
  // without a look at the -1. Unauthorised and proxy authentication each have two routes: an HTTP
  // code, or a request status of their own.
  switch (requestStatus) {
    case 0:
      if (httpCode == 200)
        return 0;
      if (httpCode == 401)
        return 2;
      if (httpCode == 407)
        return 5;
      return otherFailure;
    case 9:
      return 2;
    case 8:
      return 5;
    case 1:
    case 2:
    case 10:
    case 11:
    case 12:
      return 4;
    case 3:
    case 4:
    case 6:
    case 7:
    case 13:
      return 6;
    // A status without a case, such as 5 or 14, ends in the operation's own code.
    default:
      return otherFailure;
  }
}

PavoConnectorStatus PavoWebAPIConnector::Post(const PavoRequest& request, const std::string& body,
                                              std::string& answer) {
  try {
    // Without settings the URL is the bare path.
    const std::string base = settings_ ? *settings_ : std::string();
    const std::unique_ptr<HttpRequest> http =
        HttpRestConnectorForPost(ConcatStrings(base, request.path), request.headers, {}, body);
    if (http)
      http->GetData().SetSendEmptyHeaders(request.sendEmptyHeaders);
    // Credentials must be set before the send. If there is no storage or it returns non-zero, the
    // request goes without them, and a 407 then maps to 5.
    if (StorageManagerPtr storage = KvlLibContext::GetInstance()->CreateStorageManager()) {
      std::string user, password;
      if (http && storage->GetProxyCredentials(user, password) == 0)
        http->SetProxyCredentials(user, password);
    }
    HttpRestResponseData response;
    int32_t timeout = kRequestTimeoutSeconds;
    const HttpRequestStatus status =
        HttpRequest::SendHttpRequestSync(http.get(), response, timeout, 0);
    std::string requestId;
    // The lookup is by lower-case name: an answer that spells it "X-Request-Id" leaves the id
    // empty in both the log and the event.
    FindHeaderValue(response.headers, "x-request-id", requestId);
    WithLogger("PavoWebAPIConnector",
               [&](Logger& logger) { logger.Info("X-Request-Id: %s", requestId.c_str()); });
    const int32_t httpCode = response.responseCode;
    // Tests the HTTP code alone, so a request that got no answer is reported too. A 204 sends no
    // event although MapOutcome turns it into a failure.
    if (httpCode != 200 && httpCode != 204)
      KvlIngestNetworkEvent::SendWithAppConfig(request.operation, kWorkflowFailure, httpCode,
                                               status, request.path, requestId);
    const PavoConnectorStatus result = MapOutcome(status, httpCode, request.otherFailure);
    // On any other result the caller's string keeps what it held.
    if (result == 0)
      answer = response.body;
    return result;
  } catch (...) {
    return 255;
  }
}

PavoConnectorStatus PavoWebAPIConnector::PostErrorNotification(const std::string& accessToken,
                                                               const std::string& body,
                                                               std::string& answer) {
  // Post catches its own exceptions, but the builder runs before Post is entered, so this outer
  // catch is what turns a throw from it into 255. The three operations below do the same.
  try {
    return Post(BuildErrorNotificationRequest(accessToken), body, answer);
  } catch (...) {
    return 255;
  }
}

PavoConnectorStatus PavoWebAPIConnector::PostManageAccount(const std::string& accessToken,
                                                           const std::string& body,
                                                           std::string& answer) {
  try {
    return Post(BuildManageAccountRequest(accessToken), body, answer);
  } catch (...) {
    return 255;
  }
}

PavoConnectorStatus PavoWebAPIConnector::PostAlternateUser(const std::string& clientId,
                                                           const std::string& body,
                                                           std::string& answer) {
  try {
    return Post(BuildAlternateUserRequest(clientId), body, answer);
  } catch (...) {
    return 255;
  }
}

PavoConnectorStatus PavoWebAPIConnector::PostAdhocWorkflow(const std::string& accessToken,
                                                           const std::string& body,
                                                           std::string& answer) {
  try {
    return Post(BuildAdhocWorkflowRequest(accessToken), body, answer);
  } catch (...) {
    return 255;
  }
}

}  // namespace talvo::kvl::internal
