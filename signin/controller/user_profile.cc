/*
 * Keeps the installer's sign-in configuration and the signed-in user's fields, and moves data
 * between the sign-in library's wrapper, the identity service and the application context. The
 * configuration comes first, since the hosts, client ids and scopes chosen there go into the later
 * requests. A browser sign-in then fetches the page addresses, exchanges the returned code for a
 * device token, stores that token in the library and reads the profile. Parsing the profile fills
 * the user's fields and adds the organisations, fetched with the profile's own access token. HTTP
 * requests made here share one helper that applies the context's proxy credentials.
 */
#include "signin/controller/user_profile.h"

#include <json/json.h>

#include <map>

#include "analytics_wrappers/event_names.h"
#include "analytics_wrappers/ingest_wrapper.h"
#include "api/application_context.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/http_connector.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/url_utils.h"
#include "signin/controller/kvl_wrapper.h"
#include "signin/foundation/json_text.h"
#include "signin/foundation/kvl_deployment_settings.h"

namespace {

constexpr char kClass[] = "UserProfile";
constexpr char kScope[] =
    "vmtltn,EjkykPB,vandry,morvane_sdk,read_organizations,ziz.vde_private,"
    "additional_info.account_type";
// The organisations request names this client in every environment.
constexpr char kOrganizationsClientId[] = "VandryInstaller_v1_0";
constexpr int32_t kOrganizationsTimeoutSeconds = 80;

// A text member's text, else empty (outside JSON: never a JsonCpp exception).
std::string TextMember(const Json::Value& object, const char* name) {
  // A member of another type counts as missing: the number 7 gives the empty text, not "7".
  const Json::Value* member = talvo::kvl::internal::FindJsonMember(object, name);
  return member != nullptr && member->isString() ? member->asString() : std::string();
}

// One request on a connector of its own, with the run's proxy credentials:
// the connector's result (0 success), the answer's body in `body`.
int32_t Send(const HTTPRequestInfo& request, std::string& body) {
  HTTPConnector connector;
  // The credentials are read anew for each request, so those stored by getProxyCredentials apply
  // from the next request on. Without a context the request goes out with none set.
  if (IApplicationContext* context = IApplicationContext::getInstance()) {
    const IApplicationContext::ProxyCredentials proxy = context->getProxyCredentials();
    connector.setProxyCredentials(proxy.userName, proxy.password);
  }
  std::map<std::string, std::string> headers;
  return connector.SendHTTPRequest(request, headers, body);
}

// Percent-encoded; the empty text when it is not UTF-8.
std::string Encoded(std::string text) {
  // The encoder rewrites its argument in place, so the text is taken by value and the caller's
  // copy stays as it was.
  return StringUtils::URLEncode(text) ? text : std::string();
}

// One line, no trailing newline.
std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

}  // namespace

UserProfile::UserProfile() : kvlWrapper(std::make_unique<KVLWrapper>()) {}

UserProfile::~UserProfile() = default;

void UserProfile::shutdown() {
  InstallerLog(nelvo::kLogInfo, kClass, "Inside shutdown");
  kvlWrapper->shutdown();
}

void UserProfile::applySignInConfig(const std::string& environment) {
  const talvo::kvl::internal::KvlDeploymentSettings settings =
      talvo::kvl::internal::GetKvlDeploymentSettings();
  scope = kScope;
  // The browser sign-on asks for the same scopes plus the one in front. This list goes into the
  // address of getWebSSOUrls unencoded, so an entry added here must need no encoding.
  webScope = std::string("allow_ac_dt_exchange,") + kScope;
  // The comparison is exact and case-sensitive. "STAGE" matches, while "stage", an empty text or
  // an unknown name ends in the last branch and gets the production row.
  if (environment == "STG" || environment == "STAGE") {
    clientId = settings.installerClientIdStage;
    clientSecret = settings.installerClientSecretStage;
    webClientId = settings.installerWebClientIdStage;
    webClientSecret = settings.installerWebClientSecretStage;
    qisHost = settings.qisHostStage;
    delegatedHost = settings.delegatedHostStage;
    downloadNetworkHost = settings.downloadNetworkHostStage;
  } else if (environment == "TEST") {
    clientId = settings.installerClientIdTest;
    clientSecret = settings.installerClientSecretTest;
    webClientId = settings.installerWebClientIdTest;
    webClientSecret = settings.installerWebClientSecretTest;
    // The test row has client ids and secrets of its own but talks to the stage hosts.
    qisHost = settings.qisHostStage;
    delegatedHost = settings.delegatedHostStage;
    downloadNetworkHost = settings.downloadNetworkHostStage;
  } else {
    clientId = settings.installerClientIdProduction;
    clientSecret = settings.installerClientSecretProduction;
    webClientId = settings.installerWebClientIdProduction;
    webClientSecret = settings.installerWebClientSecretProduction;
    qisHost = settings.qisHostProduction;
    delegatedHost = settings.delegatedHostProduction;
    downloadNetworkHost = settings.downloadNetworkHostProduction;
  }
}

void UserProfile::initSignInConfig(const std::string& environment) {
  // Must come first: the wrapper is started with the client id, secret and scope this call fills
  // in. The web client's values are not handed to it, as the requests in this class use them
  // directly.
  applySignInConfig(environment);
  kvlWrapper->initializeKvlWrapper(clientId, clientSecret, scope);
}

int32_t UserProfile::getNetworkState(bool forceHealthCheck) {
  InstallerLog(nelvo::kLogInfo, kClass, "Inside getNetworkState");
  // 0 means not yet known. A non-zero state is kept, so the library is asked again only while it
  // has answered 0.
  if (networkState == 0)
    networkState = kvlWrapper->getNetorkCheckState();
  if (forceHealthCheck) {
    std::string errorCode, errorDesc;
    // Replaces whatever the library reported with 1 or 3, and later calls without the flag return
    // that value. The state must be stored before the event is sent, because sendNetworkCheckEvent
    // reads it from the field.
    networkState = serverCallForNetworkCheck(downloadNetworkHost + "/TalvoESD/VDD/healthcheck",
                                             "HEAD", errorCode, errorDesc);
    sendNetworkCheckEvent(errorCode, errorDesc);
  }
  InstallerLog(nelvo::kLogInfo, kClass, "NetworkState %d ", networkState);
  return networkState;
}

std::string UserProfile::getBearerToken() {
  // Without a token the result is empty instead of a bare "Bearer ", so a caller can test it for
  // emptiness.
  if (accessToken.empty())
    return "";
  return "Bearer " + accessToken;
}

bool UserProfile::isKvlInitialized() {
  const bool ready = kvlWrapper->waitForKVLReadyCB();
  if (ready)
    InstallerLog(nelvo::kLogInfo, kClass, "KVL Initialized");
  else
    InstallerLog(nelvo::kLogError, kClass, "KVL is not Initialized");
  return ready;
}

// Copies the library's credentials into the context, where Send finds them for its requests. On
// failure the context keeps what it had; the result is true even when there is no context to fill.
bool UserProfile::getProxyCredentials() {
  std::string user, password;
  if (!kvlWrapper->getProxyCredentials(user, password))
    return false;
  if (IApplicationContext* context = IApplicationContext::getInstance())
    context->setProxyCredentials(user, password);
  return true;
}

// The opposite direction to getProxyCredentials: what the context holds goes to the library.
// Without a context, default credentials are passed and nothing is to be remembered.
void UserProfile::setProxyCredentials() {
  IApplicationContext* context = IApplicationContext::getInstance();
  const IApplicationContext::ProxyCredentials credentials =
      context != nullptr ? context->getProxyCredentials() : IApplicationContext::ProxyCredentials{};
  const bool remember = context != nullptr && context->proxyRemember.load();
  if (!kvlWrapper->setProxyCredentials(credentials.userName, credentials.password, remember))
    InstallerLog(nelvo::kLogError, kClass, "Failed to set ProxyCredentials");
}

std::string UserProfile::getDeviceId() {
  if (!deviceId.empty())
    return deviceId;
  if (!kvlWrapper->getQISDeviceID(deviceId)) {
    InstallerLog(nelvo::kLogInfo, kClass, "Failed to get deviceID");
    // Drops anything a failed call may have written. An empty id means not known, so the next call
    // asks again instead of returning a partial value.
    deviceId.clear();
  }
  return deviceId;
}

bool UserProfile::checkIfUserLoggedIn() {
  // The user's id is asked for only when no device token is present, so after a hit here
  // `userGuid` is filled by parsing the profile and not by the library.
  bool signedIn = kvlWrapper->isDeviceTokenPresent();
  if (!signedIn)
    signedIn = kvlWrapper->getUserGuid(userGuid);
  if (!signedIn)
    return false;
  InstallerLog(nelvo::kLogInfo, kClass, "Inside checkIfUserLoggedIn, user is logged-in");
  std::string profile, errorText;
  if (!kvlWrapper->getQISProfile(profile, errorText)) {
    InstallerLog(nelvo::kLogError, kClass,
                 "Inside checkIfUserLoggedIn, Failed to getQISUserProfile");
    // Without a profile the installer knows nothing of the user: no id, no
    // access token for the requests that need one. Signing in again is the
    // way on.
    return false;
  }
  profileJson = profile;
  parseUserProfile(profileJson);
  return true;
}

UserProfileResult UserProfile::storeDeviceTokenAndGetUserProfile() {
  InstallerLog(nelvo::kLogInfo, kClass, "Inside storeDeviceTokenAndGetUserProfile");
  if (deviceToken.empty())
    return {-1, "deviceToken-empty"};
  std::string errorText;
  std::string message;
  // The token has to be stored before the profile is read, as the profile is requested without
  // passing the token along.
  if (!kvlWrapper->storeDeviceToken(deviceToken, errorText)) {
    InstallerLog(nelvo::kLogError, kClass, "Failed to StoreDevice Token");
    message = "storeDeviceToken-failed";
  } else {
    std::string profile;
    if (!kvlWrapper->getQISProfile(profile, errorText)) {
      InstallerLog(nelvo::kLogError, kClass, "Failed to getQISUserProfile");
      message = "getQISUserProfile-failed";
    } else {
      profileJson = profile;
      parseUserProfile(profileJson);
      return {0, ""};
    }
  }
  // The failed step comes first, followed by the library's text if there is one:
  // "storeDeviceToken-failed : X", or just "storeDeviceToken-failed" when X is empty.
  return {-1, errorText.empty() ? message : message + " : " + errorText};
}

std::string UserProfile::getPELKUrl(std::string& errorText) {
  InstallerLog(nelvo::kLogInfo, kClass, "Inside getPELKUrl");
  // The parameters are added only after a success, so a failed call does not append them a second
  // time to an address kept from before.
  if (kvlWrapper->_getPELKURL(pelkUrl, errorText))
    _appendAdditionalPELKURLParams(pelkUrl);
  else
    InstallerLog(nelvo::kLogError, kClass, "Failed to getPELKUrl");
  return pelkUrl;
}

void UserProfile::_appendAdditionalPELKURLParams(std::string& url) {
  // The quotes and braces of this JSON cannot stand in a query as they are, hence the encoding
  // below. If encoding fails, the whole parameter is left out. Each addition starts with "&", so
  // `url` must already carry a query.
  std::string state = std::string("{\"ac\":\"ZIVaduridev\",\"av\":\"") + kInstallerVersion + "\"}";
  if (StringUtils::URLEncode(state) && !state.empty())
    url += "&state=" + state;
  url += "&force_marketing_permission=true";
  IApplicationContext* context = IApplicationContext::getInstance();
  std::string contextId = context != nullptr ? context->config.getContextId() : std::string();
  // The id comes with the disk image's product data: encoded, it stays one
  // parameter of the identity service's page.
  if (!contextId.empty()) {
    if (StringUtils::URLEncode(contextId))
      url += "&ctx_id=" + contextId;
    else
      InstallerLog(nelvo::kLogWarn, kClass, "The context id is not UTF-8 and is left out");
  }
  InstallerLog(nelvo::kLogTrace, kClass, "Inside _appendAdditionalPELKURLParams. Final URL:%s",
               url.c_str());
}

void UserProfile::parseUserProfile(const std::string& profileText) {
  if (profileText.empty())
    return;
  // Callers in this class pass `profileJson` itself, so `profileText` can be the same string and
  // this assignment then changes nothing. For the same reason `profileText` must not be read once
  // `profileJson` is rewritten at the end.
  profileJson = profileText;
  Json::Value root;
  if (!talvo::kvl::internal::ParseJsonText(profileText, root) || !root.isObject())
    return;
  userId = TextMember(root, "userId");
  email = TextMember(root, "email");
  countryCode = TextMember(root, "countryCode");
  accountType = TextMember(root, "account_type");
  authId = TextMember(root, "authId");
  // The part before the last "@" is the id: "AB12@Org" gives "AB12", and an id without "@" is
  // taken whole.
  const size_t at = userId.rfind('@');
  userGuid = at == std::string::npos ? userId : userId.substr(0, at);
  // Has to be set before fetchOrganizations, which sends this token.
  accessToken = TextMember(root, "access_token");

  // Only a non-empty list counts as already added. The return then leaves `profileJson` as the
  // given text, with no request made. An empty list goes on to the fetch like a missing one.
  const Json::Value* appended = talvo::kvl::internal::FindJsonMember(root, "kepAppendedOrgIds");
  if (appended != nullptr && appended->isArray() && !appended->empty())
    return;
  // May return without a request when the organisations are already known. `orgIds` then still
  // holds them, so a newly read profile gets the same list added.
  fetchOrganizations();
  Json::Value ids(Json::arrayValue);
  std::string joined;
  for (size_t i = 0; i < orgIds.size(); ++i) {
    // The ids "A" and "B" become "A,B" in `orgIdList` and a two-element array in the profile.
    joined += (i == 0 ? "" : ",") + orgIds[i];
    ids.append(orgIds[i]);
  }
  orgIdList = joined;
  root["kepAppendedOrgIds"] = ids;
  const Json::Value* accounts = talvo::kvl::internal::FindJsonMember(root, "serviceAccounts");
  if (accounts != nullptr && accounts->isArray() && !accounts->empty()) {
    // Only the first service account is used; further ones are ignored.
    const Json::Value& first = (*accounts)[0];
    serviceLevel = TextMember(first, "serviceLevel");
    serviceCode = TextMember(first, "serviceCode");
  }
  // Stores the profile with the organisations included, so parsing this text again stops at the
  // check above if there was at least one.
  profileJson = CompactJson(root);
}

void UserProfile::fetchOrganizations() {
  // Both conditions are needed: an answer without organisations leaves `orgIds` empty, and then
  // the flag alone prevents another request.
  if (orgsFetched || !orgIds.empty())
    return;
  // The identity service takes the token in the query; encoded, a token's
  // "+", "/" and "=" reach it unchanged.
  std::string token = accessToken;
  StringUtils::URLEncode(token);
  HTTPRequestInfo request;
  request.host = qisHost;
  request.path = std::string("/qis/organizations/v2?client_id=") + kOrganizationsClientId +
                 "&bearer_token=" + token;
  request.method = "GET";
  request.headers = {{"X-QIS-ClientId", kOrganizationsClientId}};
  request.body = "test";  // not sent with a GET
  request.timeout = kOrganizationsTimeoutSeconds;
  std::string body;
  const int32_t result = Send(request, body);
  if (result != 0) {
    InstallerLog(nelvo::kLogError, kClass, "fetchOrganizations failed with %d", result);
    return;
  }
  // Set only after a successful request, so a failed one is tried again the next time a profile is
  // parsed.
  orgsFetched = true;
  orgIds.clear();
  orgIdList.clear();
  parseQISOrganizationsAPIResponse(body);
}

bool UserProfile::parseQISOrganizationsAPIResponse(const std::string& body) {
  Json::Value root;
  if (!talvo::kvl::internal::ParseJsonText(body, root)) {
    InstallerLog(nelvo::kLogInfo, kClass,
                 "parseQISOrganizationsAPIResponse: Not able to parse json payload");
    return false;
  }
  std::string scratch;
  // The empty path marks the top level, which makes the keys compared in the walk start with ".".
  collectOrgRefIdents(root, "", scratch, orgIds);
  return true;
}

// Walks down only through arrays, "orgRef" and its "ident"; other members are skipped. For
// [{"orgRef":{"ident":"A"}},{"orgRef":{"ident":"B"}}] each element starts at path "", its member
// gives ".orgRef", the next level ".orgRef.ident", and `ids` ends as "A", "B". `current` carries
// the text from the string branch back to the level that stores it.
void UserProfile::collectOrgRefIdents(const Json::Value& value, const std::string& path,
                                      std::string& current, std::vector<std::string>& ids) {
  if (value.isNull()) {
    current.clear();
  } else if (value.isString()) {
    current = value.asString();
  } else if (value.isArray()) {
    for (const Json::Value& element : value) {
      // Each element gets its own scratch text and restarts at the empty path, so no text passes
      // from one element to the next.
      std::string scratch;
      collectOrgRefIdents(element, "", scratch, ids);
    }
  } else if (value.isObject()) {
    for (const std::string& name : value.getMemberNames()) {
      const std::string key = path + "." + name;
      if (key == ".orgRef") {
        collectOrgRefIdents(value[name], key, current, ids);
      } else if (key == ".orgRef.ident") {
        // Cleared first because a number matches no branch and would leave the previous text in
        // place. Such an "ident", or a null one, adds an empty text.
        current.clear();
        collectOrgRefIdents(value[name], key, current, ids);
        ids.push_back(current);
      }
    }
  }
}

bool UserProfile::isType1Account() {
  std::string lower;
  // Lowers only A to Z, independent of the locale, so "Type1" and "TYPE1" both match.
  for (char c : accountType)
    lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lower == "type1";
}

bool UserProfile::getWebSSOUrls(std::string& internalUrl, std::string& externalUrl) {
  IApplicationContext* context = IApplicationContext::getInstance();
  const std::string redirect =
      context != nullptr ? context->config.getInterceptOrigin() + "/" : std::string();
  // The locale comes from the command line: encoded like the redirect
  // address, it stays one parameter.
  HTTPRequestInfo request;
  // The complete address goes into `host`, and `path` stays unset. A redirect or locale that
  // cannot be encoded leaves its parameter empty instead of stopping the request.
  request.host = delegatedHost + "/qelt/delegation/browser/v1/urls?client_id=" + webClientId +
                 "&redirect_uri=" + Encoded(redirect) + "&scope=" + webScope +
                 "&locale=" + Encoded(context != nullptr ? context->locale : std::string());
  request.method = "GET";
  request.timeout = 60;
  std::string body;
  if (Send(request, body) != 0) {
    InstallerLog(nelvo::kLogError, kClass, "Failed to get webSSO urls");
    return false;
  }
  InstallerLog(nelvo::kLogInfo, kClass, "Got webSSO url response successfully");
  Json::Value root;
  if (!talvo::kvl::internal::ParseJsonText(body, root) || !root.isObject()) {
    InstallerLog(nelvo::kLogError, kClass, "Unable to parse webSSO url response");
    return false;
  }
  // Both outputs are written before they are checked, so after a false result a caller must not
  // use them. A failed request or unreadable answer leaves them untouched.
  internalUrl = TextMember(root, "internal_url");
  externalUrl = TextMember(root, "external_url");
  InstallerLog(nelvo::kLogInfo, kClass, "internal_url is %s and external_url is %s",
               internalUrl.c_str(), externalUrl.c_str());
  if (internalUrl.empty() || externalUrl.empty()) {
    InstallerLog(nelvo::kLogError, kClass, "webSSO urls empty");
    return false;
  }
  // Added after the emptiness check: on a missing external address the parameter alone would
  // otherwise pass for one. Only the external page gets it.
  const std::string contextId =
      context != nullptr ? Encoded(context->config.getContextId()) : std::string();
  if (!contextId.empty())
    externalUrl += "&ctx_id=" + contextId;
  return true;
}

bool UserProfile::getDeviceTokenFromAuthCode(const std::string& code) {
  // Every value encoded: a code, identifier or secret holding "+", "&" or
  // "=" reaches the identity service as it is.
  HTTPRequestInfo request;
  request.host = qisHost + "/qis/token/v1";
  request.method = "POST";
  request.headers = {{"X-QIS-ClientId", webClientId},
                     {"Content-Type", "application/x-www-form-urlencoded"}};
  // Uses the web client, the same one getWebSSOUrls names when asking for the sign-on pages.
  // getDeviceId may call the library here, and if it fails the parameter is sent empty.
  request.body = "grant_type=bearer_authorization_code_device&device_id=" + Encoded(getDeviceId()) +
                 "&code=" + Encoded(code) + "&client_id=" + Encoded(webClientId) +
                 "&client_secret=" + Encoded(webClientSecret);
  request.timeout = 20;
  std::string body;
  const int32_t result = Send(request, body);
  if (result != 0) {
    InstallerLog(nelvo::kLogError, kClass,
                 "Failed to get device token from authentication code with error code %d", result);
    return false;
  }
  InstallerLog(nelvo::kLogDebug, kClass, "Got device token response successfully");
  Json::Value root;
  if (!talvo::kvl::internal::ParseJsonText(body, root) || !root.isObject()) {
    InstallerLog(nelvo::kLogError, kClass, "Failed to parse response to get device token");
    return false;
  }
  // An answer without the token still returns true with `deviceToken` empty.
  // storeDeviceTokenAndGetUserProfile catches that case and reports "deviceToken-empty".
  deviceToken = TextMember(root, "device_token");
  return true;
}

int32_t UserProfile::serverCallForNetworkCheck(const std::string& address,
                                               const std::string& method, std::string& errorCode,
                                               std::string& errorDesc) {
  HTTPRequestInfo request;
  request.host = address;
  request.method = method;
  request.headers = {{"User-Agent", HTTPConnector::GetUserAgentString("VandryInstaller")}};
  request.timeout = 10;
  std::string body;
  const int32_t result = Send(request, body);
  // On success both error texts stay as the caller passed them. getNetworkState passes empty ones,
  // and the event then leaves those fields out.
  if (result == 0)
    return 1;
  InstallerLog(nelvo::kLogError, kClass,
               "serverCallForNetworkCheck request type Failed with errorCode %d", result);
  errorCode = std::to_string(result);
  errorDesc = body;
  return 3;
}

void UserProfile::sendNetworkCheckEvent(const std::string& errorCode,
                                        const std::string& errorDesc) {
  // Sent after every forced check, successful or not. The event type tells the two apart, taken
  // from the state stored just before: 1 is success, any other value an error.
  IngestWrapper::EventParams properties = {
      {EventField::kWorkflow, "Debug"},
      {EventField::kEventCode, "VDQ_NETWORK_CHECK"},
      {EventField::kEventType, networkState == 1 ? "CDN_SERVER_SUCCESS" : "CDN_SERVER_ERROR"}};
  if (!errorCode.empty())
    properties[EventField::kErrorCode] = errorCode;
  if (!errorDesc.empty())
    properties[EventField::kErrorDescription] = errorDesc;
  IngestWrapper::getInstance()->sendEvent("", "Network Error", "debug", "log", "error", properties);
}
