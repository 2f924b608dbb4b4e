/*
 * Builds JSON requests for the workflow service from one record of application and device data,
 * posts them, and turns the connectors' statuses into the codes callers see. Each request path
 * builds its body before it uses the record's connectors, so the builders' null test on the record
 * also guards the calls after it. Manage account and error notification look for an access token
 * through ObtainAccessToken and may post twice; the alternate-user and ad-hoc requests post once.
 * Connector statuses go through the mapping tables on the way out, and manage account maps the
 * result once more to a library status.
 */
#include "signin/identity/nu_workflow_mgr.h"

#include <json/json.h>

#include <array>

#include "signin/foundation/json_text.h"
#include "signin/foundation/kvl_constants.h"
#include "signin/foundation/kvl_lib_context.h"
#include "signin/foundation/secure_clock.h"
#include "signin/foundation/signin_os_utils.h"
#include "signin/identity/kvl_common_lib.h"
#include "signin/identity/kvl_lib_factory.h"

namespace talvo::kvl::internal {
namespace {

// What every body takes of the moment it is built.
struct Moment {
  // Unsigned 64 bits, because a present-day value such as 1700000000123 does not fit in 32.
  uint64_t time = 0;  // milliseconds since 1970
  std::string localTime;
  std::string browserVersion;
};

// Each body builder calls this once, so the three values belong to that body. A repeated post
// sends the finished body again and so still carries the moment of the first one.
Moment Now() {
  Moment moment;
  moment.time = SecureClock::GetCurrentTime(0);
  SecureClock::GetLocalTimestamp(moment.localTime);
  OSUtils::GetEmbeddedBrowserVersion(moment.browserVersion);
  return moment;
}

// The seven application members, then the launch state and profile scope.
Json::Value AppDetails(const WorkflowRequestParams& params, bool withLaunchState) {
  Json::Value app(Json::objectValue);
  app["kvlAppId"] = params.GetAppId();
  app["kvlAppVersion"] = params.GetAppVersion();
  app["kvlLibRuntimeMode"] = params.GetRunMode();
  app["kvlLibVersion"] = params.GetLibraryVersion();
  app["locale"] = params.GetLocale();
  app["appNameForLocale"] = params.GetAppNameForLocale();
  app["appVersionForLocale"] = params.GetAppVersionForLocale();
  // This launch state is the text copied into the record when it was made, not the live state that
  // ShuttingDown asks for.
  if (withLaunchState) {
    app["kvlAppLaunchState"] = params.GetLibraryState();
    app["kvlAppProfileScope"] = params.GetAppProfileScope();
  }
  return app;
}

// The device members; the error notification's short form has the local time
// but neither the time in milliseconds nor the web-engine version.
Json::Value DeviceDetails(const WorkflowRequestParams& params, const Moment& moment, bool full) {
  Json::Value device(Json::objectValue);
  device["deviceId"] = params.GetDeviceId();
  device["osUserId"] = params.GetOsUserId();
  device["deviceName"] = params.GetMachineName();
  device["osName"] = params.GetPlatform();
  device["osVersion"] = params.GetOsVersion();
  if (full) {
    // The cast picks JsonCpp's unsigned 64-bit value, so the time is written as a JSON number and
    // not as text.
    device["currentTimestamp"] = Json::Value(Json::UInt64(moment.time));
    device["embeddedBrowserVersion"] = moment.browserVersion;
  }
  device["currentDate"] = moment.localTime;
  return device;
}

// Writes `root` into `body`; false when it cannot be written.
bool WriteBody(const Json::Value& root, std::string& body) {
  try {
    body = WriteJsonText(root);
    return true;
  } catch (...) {
    // Whatever the writer throws ends here as false, which the request methods report as status 4
    // or ParsingError. If the writing itself throws, `body` has not been assigned.
    return false;
  }
}

// The signed-in user's access token: a cached one (`fresh` false), else one
// fetched now. The fetch's status otherwise, with the identity service's own
// workflow for 18.
QISConnectorStatus ObtainAccessToken(QISConnector& connector, const std::string& deviceToken,
                                     const std::string& identifier, std::string& accessToken,
                                     std::string& workflowJson, bool& fresh) {
  // Callers read `fresh` as the answer to whether a refused post may be repeated: they repeat only
  // while it is false. It becomes true as soon as the cache has nothing, even if the fetch then
  // fails.
  fresh = false;
  if (connector.GetCachedAccessToken(deviceToken, accessToken) == kQisSuccess)
    return kQisSuccess;
  fresh = true;
  return connector.FetchAccessTokenOrJumpWorkflow(deviceToken, identifier, accessToken,
                                                  workflowJson);
}

// Reads the state at the time of the call, so a shutdown that begins after the manager was made is
// still noticed before a repeat.
bool ShuttingDown() {
  return GetLibraryState() == kShutdownState;
}

}  // namespace

// The connector's status is the index: 2 stays 2, 5 becomes 3, 6 becomes 27 and 7 becomes 5.
// Values outside 0 to 11, such as -1 or 12, get the same 6 as the unremarkable entries.
WorkflowFetchStatus MapPavoResultToFetchStatus(PavoConnectorStatus status) {
  static constexpr std::array<WorkflowFetchStatus, 12> kTable = {0,  6, 2, 6, 6, 3,
                                                                 27, 5, 6, 6, 6, 6};
  if (status < 0 || static_cast<size_t>(status) >= kTable.size())
    return 6;
  return kTable[static_cast<size_t>(status)];
}

// The tests run from low to high and each relies on the ones before it, so their order matters.
WorkflowFetchStatus MapQisResultToFetchStatus(QISConnectorStatus status) {
  if (status < 0 || status > 42)
    return 7;
  if (status == 0)
    return 0;
  if (status == 1 || status == 6)
    return 28;
  // 0 and 1 have already returned, so this covers 2 to 5.
  if (status <= 5)
    return 1;
  if (status == 7 || status == 8 || status == 10)
    return 27;
  if (status == 9)
    return 3;
  if (status == 11)
    return 2;
  // Here the lower bound is 12, since everything up to 11 has returned. 42 joins this group
  // although 18 to 41 fall through to 7.
  if (status <= 17 || status == 42)
    return 30;
  return 7;  // 18 to 41
}

// The table holds library status numbers by index, so 6 becomes 218 and 11 becomes 103. A status
// past the end or below zero becomes InternalError instead of reading outside the table.
KvlStatusCode MapPrincipalStatusToKvlStatus(PrincipalMgrOperationStatus status) {
  static constexpr std::array<int32_t, 12> kTable = {0,   240, 239, 237, 238, 238,
                                                     218, 102, 5,   106, 104, 103};
  if (status < 0 || static_cast<size_t>(status) >= kTable.size())
    return KvlStatusCode::InternalError;
  return static_cast<KvlStatusCode>(kTable[static_cast<size_t>(status)]);
}

// All eighteen arguments are strings, so the compiler does not notice two that change places; the
// order here, in the header and at the caller must agree.
WorkflowRequestParams::WorkflowRequestParams(
    std::string appId, std::string appVersion, std::string runMode, std::string libraryVersion,
    std::string locale, std::string appNameForLocale, std::string appVersionForLocale,
    std::string platform, std::string osVersion, std::string deviceId, std::string osUserId,
    std::string machineName, std::string clientId, std::string authorizationUrl, std::string scope,
    std::string redirectUri, std::string libraryState, std::string appProfileScope)
    : appId_(std::move(appId)),
      appVersion_(std::move(appVersion)),
      runMode_(std::move(runMode)),
      libraryVersion_(std::move(libraryVersion)),
      locale_(std::move(locale)),
      appNameForLocale_(std::move(appNameForLocale)),
      appVersionForLocale_(std::move(appVersionForLocale)),
      platform_(std::move(platform)),
      osVersion_(std::move(osVersion)),
      deviceId_(std::move(deviceId)),
      osUserId_(std::move(osUserId)),
      machineName_(std::move(machineName)),
      clientId_(std::move(clientId)),
      authorizationUrl_(std::move(authorizationUrl)),
      scope_(std::move(scope)),
      redirectUri_(std::move(redirectUri)),
      libraryState_(std::move(libraryState)),
      appProfileScope_(std::move(appProfileScope)) {
  KvlLibContext* context = KvlLibContext::GetInstance();
  qisConnector_ = KvlLibFactory::CreateQisConnector(context, "", "", "");
  pavoConnector_ = KvlLibFactory::CreatePavoWebAPIConnector(context);
  principalManager_ = KvlLibFactory::CreateUserPrincipalManager();
}

// The caller owns the result, which lives for one GetManageAccountWorkflow call. Being virtual, it
// lets a subclass decide which principal that request sees.
std::unique_ptr<IUserPrincipalMgr> NUWorkflowMgr::CreateUserPrincipalManager() const {
  return KvlLibFactory::CreateUserPrincipalManager();
}

int32_t NUWorkflowMgr::GetDeviceTokenAndIdentifier(std::string& deviceToken,
                                                   std::string& identifier) {
  // A missing record and a missing manager are treated alike: both give 29 before either output is
  // touched.
  IUserPrincipalMgr* manager = params_ ? params_->GetPrincipalManager() : nullptr;
  if (!manager)
    return 29;
  PrincipalMgrOperationStatus status = 0;
  const std::unique_ptr<UserPrincipalEntity> principal = manager->GetUserPrincipal(status);
  if (status != 0 || !principal)
    return 29;
  deviceToken = principal->GetDeviceToken();
  identifier = KvlLibFactory::GetIdentifierForQISInteraction(KvlLibContext::GetInstance(), false);
  return 0;
}

// The steps run in a fixed order: principal, access token, body, post. Each failure ends the call
// with its own status, so nothing is posted without a token and a body.
KvlStatusCode NUWorkflowMgr::GetManageAccountWorkflow(std::string& workflow) {
  workflow.clear();
  KvlLibContext* context = KvlLibContext::GetInstance();
  const std::unique_ptr<IUserPrincipalMgr> principals = CreateUserPrincipalManager();
  const std::unique_ptr<QISConnector> connector =
      KvlLibFactory::CreateQisConnector(context, "", "", "");

  PrincipalMgrOperationStatus status = 0;
  const std::unique_ptr<UserPrincipalEntity> principal = principals->GetUserPrincipal(status);
  if (status != 0)
    return MapPrincipalStatusToKvlStatus(status);
  // Success with an empty text means there is no page to show, so a caller must test the text and
  // not the status alone.
  if (!principal || principal->GetDeviceToken().empty())
    return KvlStatusCode::Success;
  const std::string& deviceToken = principal->GetDeviceToken();
  const std::string identifier = KvlLibFactory::GetIdentifierForQISInteraction(context, false);

  std::string accessToken;
  bool fresh = false;
  // The fetch's outcomes, the same for the first token and a repeated one.
  auto fetched = [&](QISConnectorStatus result, KvlStatusCode& answer) {
    if (result == kQisSuccess)
      return true;
    // A refused device token cannot yield access tokens any more, so the local invalidation runs
    // before the error is returned.
    if (result == kQisAccessDenied || result == 34) {
      KvlLibFactory::GetKvlCommonLib(context)->HandleTokenInvalidation();
      answer = KvlStatusCode::InvalidDeviceToken;
    } else if (result == kQisJumpUrlHandlingRequired) {
      // The fetch was given the caller's `workflow` to fill, so the page travels back beside this
      // error status.
      answer = KvlStatusCode::ErrorFetchingJumpToken;
    } else {
      // Two mappings in a row: a connector status of 7 becomes fetch status 27, which the library
      // reports as NetworkError.
      answer = MapPavoStatusToKvlStatus(MapQisResultToFetchStatus(result));
    }
    return false;
  };
  KvlStatusCode answer = KvlStatusCode::Success;
  if (!fetched(ObtainAccessToken(*connector, deviceToken, identifier, accessToken, workflow, fresh),
               answer))
    return answer;
  // A fetch can report success and still leave no token; the request stops here instead of posting
  // with an empty one.
  if (accessToken.empty())
    return KvlStatusCode::ParsingError;
  std::string body;
  // This also catches a null record, which the next statement would otherwise dereference.
  if (!BuildManageAccountBody(body))
    return KvlStatusCode::ParsingError;

  IPavoWebAPIConnector* pavo = params_->GetPavoConnector();
  PavoConnectorStatus result = pavo->PostManageAccount(accessToken, body, workflow);
  // 2 is the connector's answer for a refused token. Only a cached token earns a second attempt,
  // because a token fetched a moment ago would gain nothing from another fetch.
  if (result == 2 && !fresh) {
    if (ShuttingDown())
      return KvlStatusCode::UnauthorisedServerCall;
    accessToken.clear();
    // Fetches directly, since ObtainAccessToken would look in the cache first, where the refused
    // token came from. The outcomes are judged by the same lambda, so a device token refused at
    // this point also signs the user out.
    if (!fetched(connector->FetchAccessTokenOrJumpWorkflow(deviceToken, identifier, accessToken,
                                                           workflow),
                 answer))
      return answer;
    // There is no loop: a second refusal goes through the status mapping below like other
    // failures.
    result = pavo->PostManageAccount(accessToken, body, workflow);
  }
  if (result == 0)
    return KvlStatusCode::Success;
  return MapPavoStatusToKvlStatus(MapPavoResultToFetchStatus(result));
}

// The notification goes out even when no token can be had, so the statuses of the principal read
// and of both token fetches are dropped on purpose.
WorkflowFetchStatus NUWorkflowMgr::GetErrorNotificationWorkflow(const std::string& errorCode,
                                                                const std::string& errorMessage,
                                                                std::string& workflow) {
  // Both stay empty when no principal can be read, and the request carries on with them.
  std::string deviceToken, identifier;
  (void)GetDeviceTokenAndIdentifier(deviceToken, identifier);
  std::string body;
  // Must come before the connectors are taken from the record, as it is the null test for
  // `params_`.
  if (!BuildErrorNotificationBody(errorCode, errorMessage, body))
    return 4;
  QISConnector& connector = *params_->GetQisConnector();
  std::string accessToken, jumpWorkflow;
  bool fresh = false;
  (void)ObtainAccessToken(connector, deviceToken, identifier, accessToken, jumpWorkflow, fresh);

  IPavoWebAPIConnector* pavo = params_->GetPavoConnector();
  // The answer is collected here and copied out only after success, so a failed post leaves the
  // caller's `workflow` as it was.
  std::string answer;
  PavoConnectorStatus result = pavo->PostErrorNotification(accessToken, body, answer);
  if (result == 2 && !fresh) {
    if (ShuttingDown())
      return 2;
    // Cleared so that the refused token is not sent again if the fetch supplies none.
    accessToken.clear();
    (void)connector.FetchAccessTokenOrJumpWorkflow(deviceToken, identifier, accessToken,
                                                   jumpWorkflow);
    result = pavo->PostErrorNotification(accessToken, body, answer);
  }
  if (result != 0)
    return MapPavoResultToFetchStatus(result);
  workflow = answer;
  return 0;
}

WorkflowFetchStatus NUWorkflowMgr::GetAlternateUserWorkflow(const std::string& clientId,
                                                            const std::string& scope,
                                                            std::string& workflow) {
  workflow.clear();
  std::string body;
  // Returning here on a null record keeps the dereference below from being reached.
  if (!BuildAlternateUserBody(clientId, scope, body))
    return 4;
  return MapPavoResultToFetchStatus(
      params_->GetPavoConnector()->PostAlternateUser(clientId, body, workflow));
}

WorkflowFetchStatus NUWorkflowMgr::GetAdhocWorkflow(const AdhocWorkflowRequest& request,
                                                    std::string& workflow) {
  workflow.clear();
  std::string body;
  if (!BuildAdhocBody(request, body))
    return 4;
  // Decides what the connector gets as the access token. Kind 1 with the flag counts here but not
  // in BuildAdhocBody, so its token goes to the connector and stays out of the body.
  const bool accessToken =
      request.tokenKind == 3 || (request.tokenKind == 1 && request.isAccessToken);
  return MapPavoResultToFetchStatus(params_->GetPavoConnector()->PostAdhocWorkflow(
      accessToken ? request.token : std::string(), body, workflow));
}

bool NUWorkflowMgr::BuildManageAccountBody(std::string& body) const {
  if (!params_)
    return false;
  Json::Value root(Json::objectValue);
  root["appDetails"] = AppDetails(*params_, false);
  root["deviceDetails"] = DeviceDetails(*params_, Now(), true);
  return WriteBody(root, body);
}

bool NUWorkflowMgr::BuildErrorNotificationBody(const std::string& errorCode,
                                               const std::string& errorMessage,
                                               std::string& body) const {
  if (!params_)
    return false;
  Json::Value root(Json::objectValue);
  root["appDetails"] = AppDetails(*params_, false);
  // False selects the short device form.
  root["deviceDetails"] = DeviceDetails(*params_, Now(), false);
  root["errorDetails"]["errorCode"] = errorCode;
  root["errorDetails"]["errorMessage"] = errorMessage;
  return WriteBody(root, body);
}

bool NUWorkflowMgr::BuildAlternateUserBody(const std::string& clientId, const std::string& scope,
                                           std::string& body) const {
  if (!params_)
    return false;
  Json::Value root(Json::objectValue);
  root["appDetails"] = AppDetails(*params_, true);
  root["deviceDetails"] = DeviceDetails(*params_, Now(), true);
  root["authDetails"]["qisClientId"] = clientId;
  root["authDetails"]["qisScope"] = scope;
  return WriteBody(root, body);
}

bool NUWorkflowMgr::BuildAdhocBody(const AdhocWorkflowRequest& request, std::string& body) const {
  if (!params_)
    return false;
  const bool accessToken = request.tokenKind == 3;
  // For these kinds the token is an identity-service device id, and it goes into "qisDeviceId"
  // below.
  const bool deviceId =
      request.tokenKind == 2 || (request.tokenKind == 1 && !request.isAccessToken);
  const std::string token = accessToken ? request.token : std::string();
  try {
    Json::Value inner(Json::objectValue);
    for (const auto& [key, value] : request.params)
      inner[key] = value;
    // Written after the caller's parameters, so a parameter named "accessToken" is replaced. For
    // kinds other than 3 the member is present but empty.
    inner["accessToken"] = token;

    Json::Value root(Json::objectValue);
    root["appDetails"] = AppDetails(*params_, true);
    Json::Value device = DeviceDetails(*params_, Now(), true);
    device["accessToken"] = token;
    // The inner object is embedded as JSON text, so the receiver gets a string here and has to
    // parse it a second time.
    device["params"] = WriteJsonText(inner);
    root["deviceDetails"] = std::move(device);
    root["authDetails"]["qisClientId"] = params_->GetClientId();
    root["authDetails"]["qisScope"] = params_->GetScope();
    // An empty token falls back to the record's device id, so kind 2 without a token still names a
    // device.
    root["authDetails"]["qisDeviceId"] =
        deviceId && !request.token.empty() ? request.token : params_->GetDeviceId();
    root["workflowResult"]["id"] = request.id;
    root["workflowResult"]["version"] = request.version;
    root["workflowResult"]["type"] = "EMBEDDED_BROWSER_AUTH_WORKFLOW";
    root["workflowResult"]["instanceId"] = "somejunk";
    root["workflowResult"]["response"] = "somejunk";
    return WriteBody(root, body);
  } catch (...) {
    // Covers the inner WriteJsonText as well, which runs outside WriteBody's own handler.
    return false;
  }
}

}  // namespace talvo::kvl::internal
