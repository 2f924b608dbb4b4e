/*
 * Decides what the library answers when it is asked for the latest profile: a signed-in answer, a
 * workflow page to show, or a status that says why neither is possible. GetDeviceTokenAndProfile
 * reads the stored principal, exchanges its device token for the user's details and leaves token
 * and identifier in the in-memory store, where GetAuthenticatedProfile looks for them. When the
 * principal or its token no longer serves, RouteToSignIn picks between the page built by
 * GetUnauthenticatedProfile and an error. A token the identity service refuses also clears the
 * library's stored sign-in.
 */
#include "signin/identity/nu_secure_profile_fetcher.h"

#include <json/json.h>

#include "signin/foundation/json_text.h"
#include "signin/foundation/kvl_lib_context.h"
#include "signin/foundation/secure_clock.h"
#include "signin/foundation/signin_string_utils.h"
#include "signin/foundation/unique_id.h"
#include "signin/foundation/url_encoding.h"
#include "signin/foundation/with_logger.h"
#include "signin/foundation/workflow_entity.h"
#include "signin/identity/kvl_lib_factory.h"

namespace talvo::kvl::internal {
namespace {

constexpr char kLogName[] = "NUSecureProfileFetcher";
constexpr char kResultUrlPrefix[] =
    "kvl_lib://workflow_result?trigger_code=app_launch&cached_guid=";

// The sign-in page's window, the size of the identity service's own pages.
constexpr int32_t kPageWidth = 800;
constexpr int32_t kPageHeight = 600;

std::string Encoded(const std::string& text) {
  std::string out;
  UrlEncode(text.c_str(), out);
  return out;
}

// An answer's profile: empty texts, made now, every number 0.
std::unique_ptr<GetKvlProfileResultInternal> NewProfile() {
  return std::make_unique<GetKvlProfileResultInternal>("", "", SecureClock::GetCurrentTime(0), 0,
                                                       0);
}

std::unique_ptr<SPHandlerResult> Answer(KvlStatusCode status, int32_t responseType,
                                        std::unique_ptr<GetKvlProfileResultInternal> profile,
                                        std::string text = {}) {
  return std::make_unique<SPHandlerResult>(std::move(text), responseType, std::move(profile),
                                           static_cast<int32_t>(status));
}

template <class... Args>
void LogInfo(const char* format, Args... args) {
  WithLogger(kLogName, [&](Logger& logger) { logger.Info(format, args...); });
}

// The error id is the status as text, or empty where no status code describes the failure.
template <class... Args>
void LogError(const std::string& errorId, const char* format, Args... args) {
  WithLogger(kLogName, [&](Logger& logger) { logger.Error(errorId.c_str(), format, args...); });
}

// The user's eight profile fields as a JSON object of texts.
std::string UserProfileJson(const QISAccessTokenResponse& details) {
  Json::Value profile(Json::objectValue);
  profile["email"] = details.email;
  profile["firstName"] = details.firstName;
  profile["lastName"] = details.lastName;
  profile["displayName"] = details.displayName;
  profile["userId"] = details.userId;
  profile["authId"] = details.authId;
  profile["countryCode"] = details.countryCode;
  profile["accountType"] = details.accountType;
  return WriteJsonText(profile);
}

}  // namespace

// Exact, case-sensitive match on the id. A null result and an unknown id both give Other, so a
// caller may pass a missing request and test only for the kind it handles.
WorkflowResultKind GetWorkflowResultKind(const WorkflowResult* result) {
  if (!result)
    return WorkflowResultKind::Other;
  static const std::pair<const char*, WorkflowResultKind> kKinds[] = {
      {"signout_user", WorkflowResultKind::SignoutUser},
      {"signout_user_without_confirmation", WorkflowResultKind::SignoutUserWithoutConfirmation},
      {"signin_user", WorkflowResultKind::SigninUser},
      {"device_token_removed", WorkflowResultKind::DeviceTokenRemoved},
      {"device_token_invalidated", WorkflowResultKind::DeviceTokenInvalidated},
      {"device_token_changed", WorkflowResultKind::DeviceTokenChanged},
      {"device_token_added", WorkflowResultKind::DeviceTokenAdded},
  };
  for (const auto& [id, kind] : kKinds) {
    if (result->GetId() == id)
      return kind;
  }
  return WorkflowResultKind::Other;
}

// Lets a finding of the fetcher itself, such as a changed user, take the same path as a result
// handed in by the caller.
std::unique_ptr<WorkflowResult> MakeMockedWorkflowResult(const std::string& id,
                                                         const std::string& resultUrl) {
  return std::make_unique<WorkflowResult>(id, id, "1", "MOCKED_WORKFLOW", resultUrl);
}

// Encoding keeps a character such as & inside the value, where it would otherwise start a new
// parameter; an empty GUID leaves cached_guid= with nothing after it.
std::string CachedUserResultUrl(const std::string& cachedGuid) {
  return kResultUrlPrefix + Encoded(cachedGuid);
}

// For a cached u1 and a token user u2 the URL ends in cached_guid=u1&token_guid=u2. The part
// before it repeats kResultUrlPrefix, so the two have to change together.
std::string ChangedUserResultUrl(const std::string& cachedGuid, const std::string& tokenGuid) {
  return FormatString(
      "kvl_lib://workflow_result?trigger_code=app_launch&cached_guid=%s&token_guid=%s",
      Encoded(cachedGuid), Encoded(tokenGuid));
}

// On access denied or 34 the sign-in is forgotten before the status is returned, so a caller that
// sees either must not count on the stored principal any more. Other failures leave it in place.
QISConnectorStatus NUSecureProfileFetcher::FetchAccessTokenWithUserInfo(
    const std::string& deviceToken, const std::string& identifier, QISAccessTokenResponse& details,
    std::string& workflowJson) {
  const QISConnectorStatus status = params_->GetQisConnector().FetchAccessTokenWithUserInfo(
      deviceToken, identifier, details, workflowJson);
  if (status == kQisAccessDenied || status == 34)
    KvlLibFactory::GetKvlCommonLib(KvlLibContext::GetInstance())->HandleTokenInvalidation();
  return status;
}

// Follows the same invalidation rule for a request without user details. When the service wants a
// workflow first, its JSON comes back in workflowJson.
QISConnectorStatus NUSecureProfileFetcher::FetchAccessToken(const std::string& deviceToken,
                                                            const std::string& identifier,
                                                            std::string& accessToken,
                                                            std::string& workflowJson) {
  const QISConnectorStatus status = params_->GetQisConnector().FetchAccessTokenOrJumpWorkflow(
      deviceToken, identifier, accessToken, workflowJson);
  if (status == kQisAccessDenied || status == 34)
    KvlLibFactory::GetKvlCommonLib(KvlLibContext::GetInstance())->HandleTokenInvalidation();
  return status;
}

// The checks run from local to remote: the stored principal, then the exchange of its token, then
// the comparison with the cached user. The in-memory token and identifier are set only after the
// last of them, so an earlier return does not store a pair that failed a check.
std::unique_ptr<SPHandlerResult> NUSecureProfileFetcher::GetDeviceTokenAndProfile(
    std::unique_ptr<WorkflowResult> request, int32_t& sequence) {
  static constexpr char kName[] = "GetDeviceTokenAndProfile";
  LogInfo("%s : invoked", kName);
  auto profile = NewProfile();
  KvlLibContext* context = KvlLibContext::GetInstance();
  InMemoryStorage* memory = KvlLibFactory::GetInMemoryStorage(context);

  PrincipalMgrOperationStatus status = 0;
  const std::unique_ptr<UserPrincipalEntity> principal =
      params_->GetPrincipalManager().GetUserPrincipal(status);
  // A copy taken before any invalidation below, so the result URL can still name the cached user
  // afterwards.
  const std::string cachedGuid = memory->GetCachedUserGuid();
  const bool cachedUserKnown = !cachedGuid.empty();
  const std::string cachedUserUrl = CachedUserResultUrl(cachedGuid);

  // 3 is a principal that could not be parsed and 6 a missing one. Both lead to sign-in, but only
  // 3 leaves something to clear, hence the invalidation for it alone.
  if (status == 3 || status == 6)
    return RouteToSignIn(std::move(request),
                         MakeMockedWorkflowResult("cached_user_token_removed", cachedUserUrl),
                         std::move(profile), sequence, FormatPrincipalMgrOperationStatus(status),
                         status == 3 ? "principal could not be parsed" : "principal not found",
                         status == 3, status, cachedUserKnown);
  // Also covers status 0 with no principal, which would otherwise be dereferenced below. The
  // sign-in is not invalidated, since a failed read does not show that the token is bad.
  if (status != 0 || !principal) {
    LogError(FormatPrincipalMgrOperationStatus(status),
             "%s : Could not read principal from storage", kName);
    return Answer(KvlStatusCode::KvluNotifiedTokenUnavailable, RESPONSE_UNDEFINED,
                  std::move(profile));
  }

  const std::string deviceToken = principal->GetDeviceToken();
  const std::string identifier = KvlLibFactory::GetIdentifierForQISInteraction(context, false);
  QISAccessTokenResponse details;
  std::string workflowJson;
  const QISConnectorStatus exchanged =
      FetchAccessTokenWithUserInfo(deviceToken, identifier, details, workflowJson);
  // Set before the user comparison, so the store names the token's user even when the answer turns
  // into a sign-in page for a changed user.
  if (exchanged == kQisSuccess)
    memory->SetTokenUserGuid(details.userId);

  // The switch handles failures, later calls and a first call without a cached user; in the last
  // two a success just leaves it. Only sequence 0 with a cached user and a successful exchange
  // reaches the comparison below: with cached u1 and details for u2 it goes to the sign-in page as
  // cached_user_changed.
  if (!cachedUserKnown || sequence != 0 || exchanged != kQisSuccess) {
    switch (exchanged) {
      case kQisSuccess:
        break;
      case kQisAccessDenied:
      case 34:
        // The principal was read with status 0, so on a later sequence without a sign-in request
        // the router answers InvalidDeviceToken and not CaughtException.
        return RouteToSignIn(
            std::move(request),
            MakeMockedWorkflowResult("cached_user_token_invalidated", cachedUserUrl),
            std::move(profile), sequence, FormatQISConnectorStatus(exchanged),
            "Device token could not be exchanged", true, status, cachedUserKnown);
      case kQisProxyAuthenticationRequired:
        LogError(FormatQISConnectorStatus(exchanged), "%s : Access token fetch gave a proxy error",
                 kName);
        return Answer(KvlStatusCode::ProxyAuthenticationRequired, RESPONSE_UNDEFINED,
                      std::move(profile));
      case kQisJumpUrlHandlingRequired:
        LogInfo("%s : Access token fetch yielded QIS workflow", kName);
        return Answer(MapQISConnectorStatusToKvlStatus(exchanged), RESPONSE_PROVISIONAL,
                      std::move(profile), workflowJson);
      default:
        LogError(FormatQISConnectorStatus(exchanged), "%s : Access token fetch failed", kName);
        return Answer(KvlStatusCode::KvluNotifiedTokenUnavailable, RESPONSE_UNDEFINED,
                      std::move(profile));
    }
  } else if (!CompareNoCase(details.userId, cachedGuid)) {
    LogInfo("%s : Routed to Unauthenticated call, a new user signed in", kName);
    return GetUnauthenticatedProfile(
        MakeMockedWorkflowResult("cached_user_changed",
                                 ChangedUserResultUrl(cachedGuid, details.userId)),
        sequence);
  }

  // GetAuthenticatedProfile reads these two and answers InvalidDeviceToken when either is empty.
  // The identifier stored is the one just used in the exchange, so later requests stay with the
  // pair the service has accepted.
  memory->SetPrincipal(deviceToken);
  memory->SetIdentifierForQISInteraction(identifier);
  // A failure here costs only the profile text: the token has already been exchanged, so the
  // answer remains Success.
  try {
    profile->SetUserProfile(UserProfileJson(details));
  } catch (...) {
    LogError("", "%s : The user profile could not be written", kName);
  }
  return Answer(KvlStatusCode::Success, RESPONSE_SIGNIN, std::move(profile));
}

// For sequence 0 a sign-in request gets its page, else a known cached user gets the fallback's
// page, else the answer is CaughtException. For a later sequence a sign-in request still gets its
// page, but the cached user no longer counts: principal status 3 or 6 gives CaughtException and
// anything else InvalidDeviceToken.
std::unique_ptr<SPHandlerResult> NUSecureProfileFetcher::RouteToSignIn(
    std::unique_ptr<WorkflowResult> request, std::unique_ptr<WorkflowResult> fallback,
    std::unique_ptr<GetKvlProfileResultInternal> profile, int32_t& sequence,
    const std::string& statusText, const char* reason, bool invalidate,
    PrincipalMgrOperationStatus principalStatus, bool cachedUserKnown) {
  static constexpr char kName[] = "operator()";
  // Comes before the page is built, because the page's identifier is looked up with the store
  // consulted and must not come from a principal that is being dropped.
  if (invalidate)
    KvlLibFactory::GetKvlCommonLib(KvlLibContext::GetInstance())->HandleTokenInvalidation();
  // Worked out before request is moved on; a null request counts as not asked.
  const bool signInAsked = GetWorkflowResultKind(request.get()) == WorkflowResultKind::SigninUser;
  if (sequence == 0) {
    if (signInAsked) {
      LogInfo("%s : Sign in triggered (%s)", kName, reason);
      return GetUnauthenticatedProfile(std::move(request), sequence);
    }
    if (cachedUserKnown) {
      LogInfo(
          "%s : Routed to Unauthenticated call, the cached user's profile no longer applies "
          "(%s)",
          kName, reason);
      request = std::move(fallback);
      return GetUnauthenticatedProfile(std::move(request), sequence);
    }
    LogInfo("%s : No user signed in and no sign-in asked for (%s)", kName, reason);
    return Answer(KvlStatusCode::CaughtException, RESPONSE_UNDEFINED, std::move(profile));
  }
  if (signInAsked) {
    LogInfo("%s : SignIn triggered - Routed to Unauthenticated call to get PELK (%s)", kName,
            reason);
    return GetUnauthenticatedProfile(std::move(request), sequence);
  }
  if (principalStatus == 3 || principalStatus == 6) {
    LogInfo("%s : No user signed in and no sign-in asked for (%s)", kName, reason);
    return Answer(KvlStatusCode::CaughtException, RESPONSE_UNDEFINED, std::move(profile));
  }
  LogError(statusText, "%s : %s inform Controller", kName, reason);
  return Answer(KvlStatusCode::InvalidDeviceToken, RESPONSE_UNDEFINED, std::move(profile));
}

// Neither argument is used, and the user profile stays empty even on success: the answer only
// tells that an access token can be had for the signed-in user.
std::unique_ptr<SPHandlerResult> NUSecureProfileFetcher::GetAuthenticatedProfile(
    std::unique_ptr<WorkflowResult>, int32_t&) {
  static constexpr char kName[] = "GetAuthenticatedProfile";
  LogInfo("%s : invoked", kName);
  auto profile = NewProfile();
  InMemoryStorage* memory = KvlLibFactory::GetInMemoryStorage(KvlLibContext::GetInstance());

  // The principal itself is dropped; only the status counts, to notice that the store no longer
  // has it while memory still holds the token.
  PrincipalMgrOperationStatus status = 0;
  (void)params_->GetPrincipalManager().GetUserPrincipal(status);
  const std::string deviceToken = memory->GetPrincipal();
  const std::string identifier = memory->GetIdentifierForQISInteraction();
  if (deviceToken.empty() || status != 0 || identifier.empty())
    return Answer(KvlStatusCode::InvalidDeviceToken, RESPONSE_UNDEFINED, std::move(profile));

  std::string accessToken;
  if (params_->GetQisConnector().GetCachedAccessToken(deviceToken, accessToken) != kQisSuccess) {
    std::string workflowJson;
    const QISConnectorStatus fetched =
        FetchAccessToken(deviceToken, identifier, accessToken, workflowJson);
    if (fetched == kQisAccessDenied || fetched == 34) {
      LogError(FormatQISConnectorStatus(fetched),
               "%s : Access token generated was not approved by QIS, inform Controller", kName);
      return Answer(KvlStatusCode::InvalidDeviceToken, RESPONSE_UNDEFINED, std::move(profile));
    }
    if (fetched == kQisJumpUrlHandlingRequired) {
      LogInfo("%s : Access token fetch yielded QIS workflow", kName);
      return Answer(KvlStatusCode::QisJumpUrlRequired, RESPONSE_PROVISIONAL, std::move(profile),
                    workflowJson);
    }
    if (fetched != kQisSuccess) {
      LogError(FormatQISConnectorStatus(fetched), "%s : Access token could not be generated ",
               kName);
      return Answer(MapQISConnectorStatusToKvlStatus(fetched), RESPONSE_UNDEFINED,
                    std::move(profile));
    }
  }
  return Answer(KvlStatusCode::Success, RESPONSE_SIGNIN, std::move(profile));
}

// The request decides only whether there is a page and what is logged; its id and URL do not go
// into the page.
std::unique_ptr<SPHandlerResult> NUSecureProfileFetcher::GetUnauthenticatedProfile(
    std::unique_ptr<WorkflowResult> request, int32_t&) {
  static constexpr char kName[] = "GetUnauthenticatedProfile";
  WithLogger(kLogName, [&](Logger& logger) { logger.Debug("%s : invoked", kName); });
  auto profile = NewProfile();
  if (!request) {
    LogInfo("%s : No workflow result, nothing to show", kName);
    return Answer(KvlStatusCode::CaughtException, RESPONSE_UNDEFINED, std::move(profile));
  }
  std::string page;
  if (!BuildSignInPageWorkflow(page)) {
    LogError("", "%s : The sign-in page could not be written", kName);
    return Answer(KvlStatusCode::CaughtException, RESPONSE_UNDEFINED, std::move(profile));
  }
  LogInfo("%s : Sign-in page for %s", kName, request->GetId().c_str());
  return Answer(KvlStatusCode::Success, RESPONSE_PROVISIONAL, std::move(profile), page);
}

bool NUSecureProfileFetcher::BuildSignInPageWorkflow(std::string& workflow) {
  KvlLibContext* context = KvlLibContext::GetInstance();
  const auto config = context->GetAppConfig();
  const auto runtime = context->GetRuntimeConfig();
  const std::string host = config ? config->GetQisHost() : std::string();
  const std::string clientId = config ? config->GetClientId() : std::string();
  // The same text, slash included, goes into the entry URL as redirect_uri and into the page as
  // its intercept URL, so the two have to stay equal.
  const std::string interceptUrl = (config ? config->GetRedirectUri() : std::string()) + "/";
  const std::string locale =
      runtime && !runtime->appLocale.empty() ? runtime->appLocale : std::string("en_US");
  // A stored identifier wins; with nothing stored the one held by the context is used, so pages
  // built one after the other carry the same device_id.
  const std::string identifier = KvlLibFactory::GetIdentifierForQISInteraction(context, false);

  std::string entryUrl =
      ConcatStrings(host, context->CreateEndpointConfig()->GetQisAuthorizePath());
  entryUrl += "?client_id=";
  UrlEncode(clientId.c_str(), entryUrl);
  entryUrl += "&response_type=device&device_id=";
  UrlEncode(identifier.c_str(), entryUrl);
  entryUrl += "&redirect_uri=";
  UrlEncode(interceptUrl.c_str(), entryUrl);
  entryUrl += "&locale=";
  UrlEncode(locale.c_str(), entryUrl);

  // Each dimension argument of the page takes an object of its own, so a new one is made per call.
  auto size = [] { return std::make_unique<WorkflowDimensions>(kPageWidth, kPageHeight); };
  const WorkflowEntity page("EMBEDDED_BROWSER_AUTH_WORKFLOW", "1", CreateUniqueId(),
                            "pelk_auth_workflow", entryUrl, "", interceptUrl, false,
                            WorkflowAbortAction::ABORT, nullptr, "Loading...", size(), size(),
                            size(), nullptr);
  return page.Serialize(workflow);
}

// The empty texts make the connector take scope, client id and secret from the configuration;
// without a configuration it is made with no settings.
std::unique_ptr<NUSecureProfileFetcher> CreateNUSecureProfileFetcher(KvlLibContext* context) {
  return std::make_unique<NUSecureProfileFetcher>(std::make_unique<NUSecureProfileFetcherParams>(
      KvlLibFactory::CreateUserPrincipalManager(),
      KvlLibFactory::CreateQisConnector(context, "", "", "")));
}

}  // namespace talvo::kvl::internal
