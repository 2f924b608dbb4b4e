/*
 * Gives applications one entry point to the sign-in library. The facade's calls mostly forward to
 * a single shared KvlAppLib, which hands the work to the common library or to a profile manager
 * made for the request. SetConfig has to succeed before profile requests, token, principal and
 * authorization calls get through; until then they answer with a status of their own. The settings
 * are kept in the library context, and the configured_ flag tells the other methods that they are
 * there. Runtime settings and proxy credentials do not depend on that flag.
 */
#include "signin/controller/kvl_app_lib.h"

#include "signin/foundation/kvl_app_config.h"
#include "signin/foundation/kvl_lib_context.h"
#include "signin/foundation/log_mutex.h"
#include "signin/foundation/signin_logger.h"
#include "signin/foundation/signin_os_utils.h"
#include "signin/foundation/with_logger.h"
#include "signin/identity/kvl_common_lib.h"
#include "signin/identity/kvl_lib_factory.h"
#include "signin/identity/secure_profile_manager.h"
#include "signin/transport/http_request.h"

namespace talvo::kvl {
namespace {

using internal::KvlCommonLib;
using internal::KvlLibContext;
using internal::KvlLibFactory;
using internal::Logger;
using internal::WithLogger;

constexpr char kLogName[] = "KvlAppLib";
// What the latest-profile request answers before SetConfig.
constexpr auto kProfileNotConfigured = static_cast<KvlStatusCode>(13);

// The facade lock and the singleton it guards.
std::mutex& FacadeLock() {
  // A function-local static is built on first use, and the language makes that thread-safe, so
  // callers do not depend on the initialisation order of globals.
  static std::mutex lock;
  return lock;
}
std::shared_ptr<KvlAppLib>& Instance() {
  // Returned by reference so that GetInstance and ResetSession can replace it. Touch it only while
  // holding FacadeLock.
  static std::shared_ptr<KvlAppLib> instance;
  return instance;
}

// Asks the factory on each call; no reference to the common library is kept in this code between
// calls.
KvlCommonLib& Common() {
  return *KvlLibFactory::GetKvlCommonLib(KvlLibContext::GetInstance());
}

std::string Message(KvlStatusCode status) {
  return GetKvlStatusCodeCategory().message(static_cast<int32_t>(status));
}

// "%s Status: %s": Info for success, else Error with the status number.
void LogStatusLine(const char* operation, KvlStatusCode status) {
  // Both strings are built before the logging callback, so the pointers passed to the logger stay
  // valid while it formats the line.
  const std::string message = Message(status);
  const std::string id = std::to_string(static_cast<int32_t>(status));
  WithLogger(kLogName, [&](Logger& logger) {
    if (status == KvlStatusCode::Success)
      logger.Info("%s Status: %s", operation, message.c_str());
    else
      logger.Error(id.c_str(), "%s Status: %s", operation, message.c_str());
  });
}

// Builds a failure that still carries an answer: the response type is undefined and the inner
// result repeats the status, so a caller can read the failure from either level.
APIStatusResult<KvlProfileAnswer> ProfileFailure(KvlStatusCode status) {
  auto result = std::make_shared<GetKvlProfileResult>("", internal::GetKvlProfileResultInternal(),
                                                      static_cast<int32_t>(status),
                                                      GetKvlStatusCodeCategory());
  return {status, std::make_shared<KvlProfileAnswer>(
                      KvlProfileAnswer{internal::RESPONSE_UNDEFINED, std::move(result)})};
}

}  // namespace

std::shared_ptr<KvlAppLib> KvlAppLib::GetInstance() {
  // Held across the check and the construction, so two threads arriving first cannot each build an
  // instance.
  std::lock_guard lock(FacadeLock());
  std::shared_ptr<KvlAppLib>& instance = Instance();
  if (!instance) {
    // The services go in before the instance is constructed, and only when none exists yet.
    internal::InstallLibraryServices();
    instance.reset(new KvlAppLib());
  }
  // The caller gets a shared pointer of its own, so an instance replaced by ResetSession lives on
  // until calls running on it have finished.
  return instance;
}

// Replaces the instance and then resets the factory's session, both under the facade lock, so
// GetInstance cannot run in between. The answer is the factory's alone; the instance has been
// replaced even when it is false. As this may be the very first call, it installs the services
// itself if there is no instance.
bool KvlAppLib::ResetSession() {
  std::lock_guard lock(FacadeLock());
  if (!Instance())
    internal::InstallLibraryServices();
  Instance().reset(new KvlAppLib());
  return KvlLibFactory::ResetSession();
}

APIStatusResult<SetConfigResultInternal> KvlAppLib::SetConfig(const KvlAppLibConfig& config) {
  static constexpr char kName[] = "SetConfig";
  // Makes the check of configured_ and the later store one step among concurrent SetConfig calls.
  // The other methods read the flag without this lock.
  std::lock_guard lock(configLock_);
  auto result = std::make_shared<SetConfigResultInternal>();
  // A second configuration is not merged or compared: the first stays in force and the caller gets
  // AlreadyConfigured.
  if (configured_.load()) {
    const std::string message = Message(KvlStatusCode::AlreadyConfigured);
    WithLogger(kLogName, [&](Logger& logger) { logger.Debug("%s", message.c_str()); });
    return {KvlStatusCode::AlreadyConfigured, result};
  }
  {
    // The first lookup of a context names the session's log file.
    std::lock_guard logLock(internal::LogMutex);
    // Passes the application's ID and version, so this lookup has to come before the other log
    // calls of a first configuration. Without a logger the line is skipped and configuration goes
    // on.
    if (Logger* logger = internal::GetLogger(kLogName, config.appId, config.appVersion))
      logger->Info("-------- Initializing session logs --------");
  }
  internal::KvlEnvironment environment = internal::kKvlEnvironmentProduction;
  if (config.environment == internal::kKvlEnvironmentDiscover) {
    WithLogger(kLogName, [](Logger& logger) { logger.Info("%s: Discovering environment", kName); });
    // Production is assigned again on failure, so nothing a failed discovery may have left in the
    // variable is used.
    if (!internal::DiscoverEnvironment(environment))
      environment = internal::kKvlEnvironmentProduction;
  } else {
    environment = config.environment;
  }
  // Discovery gives names, mapped already; the configuration only ever holds
  // 1, 2 or 5, since the endpoints are made from it as it is.
  environment = internal::NormalizeEnvironment(environment);

  std::string platform, osVersion;
  internal::OSUtils::GetPlatformName(platform);
  internal::OSUtils::GetOsVersion(osVersion);
  WithLogger(kLogName, [&](Logger& logger) {
    logger.Info("%s: OS Name=%s, OS Version=%s", kName, platform.c_str(), osVersion.c_str());
  });

  std::unique_ptr<internal::KvlAppConfig> appConfig = internal::KvlAppConfig::Init(
      config.clientId, config.clientSecret, config.scope, config.appId, config.appVersion,
      config.appProfileScope, "", internal::kKvlLibraryVersion, platform, osVersion, environment,
      nullptr, config.redirectUri);
  // Returns with configured_ still false, so the caller can try again with other values.
  if (!appConfig) {
    WithLogger(kLogName, [](Logger& logger) {
      logger.Error(std::to_string(static_cast<int32_t>(KvlStatusCode::InvalidKvlConfig)).c_str(),
                   "%s: no configuration could be made of the values", kName);
    });
    return {KvlStatusCode::InvalidKvlConfig, result};
  }
  // The configuration must be in the context before the flag is set. Other threads test the flag
  // without a lock, and one that saw true too early would go on without a configuration.
  KvlLibContext::GetInstance()->SetAppConfig(std::move(appConfig));
  configured_.store(true);
  // The client secret went into the configuration above but is not among the logged values; keep
  // it that way when adding fields.
  WithLogger(kLogName, [&](Logger& logger) {
    logger.Info("%s: KVLLibVersion=%s, Environment=%d", kName, internal::kKvlLibraryVersion,
                environment);
    logger.Info("SetConfig succeeded - %s: ClientID=%s, AppID=%s, AppVersion=%s, KvlRunMode=%ld",
                kName, config.clientId.c_str(), config.appId.c_str(), config.appVersion.c_str(),
                static_cast<long>(config.runMode));
    logger.Info("%s: Redirect URI=%s, Controller mode=%d", kName, config.redirectUri.c_str(),
                config.controllerMode);
  });
  return {KvlStatusCode::Success, result};
}

KvlStatusCode KvlAppLib::SetAppRuntimeConfig(const std::string& locale, const std::string& appName,
                                             const std::string& appVersion) {
  // Hands over a new object on each call and does not look at configured_, so it can be called
  // before SetConfig. Its answer is Success in every case, and only the locale is logged.
  KvlLibContext::GetInstance()->SetRuntimeConfig(std::make_unique<internal::KvlAppRuntimeConfig>(
      internal::KvlAppRuntimeConfig{locale, appName, appVersion}));
  WithLogger(kLogName, [&](Logger& logger) {
    logger.Info("%s: AppLocale=%s", "SetAppRuntimeConfig", locale.c_str());
  });
  return KvlStatusCode::Success;
}

APIStatusResult<KvlProfileAnswer> KvlAppLib::GetLatestKvlProfile(
    std::unique_ptr<WorkflowResult> request, int32_t sequence, GetProfileType type) {
  static constexpr char kName[] = "GetLatestKvlProfile";
  // The lambda runs at once. Its early returns all end up in answer, so the status is logged in
  // one place whichever way the request ended.
  auto answer = [&]() -> APIStatusResult<KvlProfileAnswer> {
    if (!configured_.load())
      return ProfileFailure(kProfileNotConfigured);
    // A manager is made for this one request and freed when the lambda returns. No manager gives
    // InternalError, while a manager that returns no result gives GenericFailure, so the log line
    // tells the two apart.
    const std::unique_ptr<internal::SecureProfileManager> manager =
        KvlLibFactory::CreateSecureProfileManager(KvlLibContext::GetInstance());
    if (!manager)
      return ProfileFailure(KvlStatusCode::InternalError);
    const std::unique_ptr<internal::SPHandlerResult> result =
        manager->GetLatestProfile(std::move(request), sequence, type);
    if (!result)
      return ProfileFailure(KvlStatusCode::GenericFailure);
    // The manager's status is used twice, as the outer status and inside the profile result, so
    // both levels agree here as they do in ProfileFailure.
    const auto status = static_cast<KvlStatusCode>(result->GetStatusCode());
    auto profile =
        std::make_shared<GetKvlProfileResult>(result->GetStatusText(), result->GetProfileResult(),
                                              result->GetStatusCode(), GetKvlStatusCodeCategory());
    return {status, std::make_shared<KvlProfileAnswer>(
                        KvlProfileAnswer{result->GetResponseType(), std::move(profile)})};
  }();
  LogStatusLine(kName, answer.GetStatus());
  return answer;
}

APIStatusResult<GetKvlProfileResult> KvlAppLib::GetCachedKvlProfile() {
  // Unlike the other failures of profile requests, this one comes with a null result, so the
  // status has to be looked at first.
  return {KvlStatusCode::CachedProfileNotFound, nullptr};
}

APIStatusResult<GetQisAccessTokenApiResult> KvlAppLib::QisAccessToken(bool forceRefresh,
                                                                      bool throttling) {
  // Only the chosen branch of the conditional is evaluated, so the common library is not even
  // looked up before configuration. The result is then null and the status NotConfigured, which is
  // logged like any other outcome.
  APIStatusResult<GetQisAccessTokenApiResult> answer =
      configured_.load()
          ? Common().QisAccessTokenInternal("", "", "", forceRefresh, throttling)
          : APIStatusResult<GetQisAccessTokenApiResult>(KvlStatusCode::NotConfigured, nullptr);
  LogStatusLine("QisAccessToken", answer.GetStatus());
  return answer;
}

KvlStatusCode KvlAppLib::QisCachedAccessToken(std::string& accessToken) {
  // accessToken is left as the caller passed it in this case. Unlike QisAccessToken, this method
  // writes no status line.
  if (!configured_.load())
    return KvlStatusCode::NotConfigured;
  return Common().QisCachedAccessToken(accessToken);
}

APIStatusResult<GetQisContinueTokenApiResult> KvlAppLib::QisContinueToken(
    const std::string& accessToken, const std::string& targetClientId,
    const std::string& targetRedirectUri, const std::string& targetScope,
    const std::string& targetResponseType, bool throttling) {
  // Follows the same pattern as QisAccessToken: a null result with NotConfigured before SetConfig,
  // and one status line either way.
  APIStatusResult<GetQisContinueTokenApiResult> answer =
      configured_.load()
          ? Common().QisContinueToken(accessToken, targetClientId, targetRedirectUri, targetScope,
                                      targetResponseType, throttling)
          : APIStatusResult<GetQisContinueTokenApiResult>(KvlStatusCode::NotConfigured, nullptr);
  LogStatusLine("QisContinueToken", answer.GetStatus());
  return answer;
}

APIStatusResult<GetPrincipalApiResult> KvlAppLib::GetPrincipal() {
  APIStatusResult<GetPrincipalApiResult> answer =
      configured_.load()
          ? Common().GetPrincipal()
          : APIStatusResult<GetPrincipalApiResult>(KvlStatusCode::NotConfigured, nullptr);
  LogStatusLine("GetPrincipal", answer.GetStatus());
  return answer;
}

APIStatusResult<ProcessAuthResultApiResult> KvlAppLib::ProcessAuthorizationResult(
    const WorkflowResult& result) {
  // The authorization result is passed by reference and is not looked at here, so before
  // configuration it is dropped unread.
  APIStatusResult<ProcessAuthResultApiResult> answer =
      configured_.load()
          ? Common().ProcessAuthorizationResult(result)
          : APIStatusResult<ProcessAuthResultApiResult>(KvlStatusCode::NotConfigured, nullptr);
  LogStatusLine("ProcessAuthorizationResult", answer.GetStatus());
  return answer;
}

KvlStatusCode KvlAppLib::SetProxyCredentials(const std::string& userName,
                                             const std::string& password, bool saveOnDisk) {
  // Goes to the common library without testing configured_, so credentials can be given before
  // SetConfig. No status line is logged here.
  return Common().SetProxyCredentials(userName, password, saveOnDisk);
}

APIStatusResult<GetProxyCredentialsApiResult> KvlAppLib::GetProxyCredentials() {
  return Common().GetProxyCredentials();
}

APIStatusResult<SetConfigResultInternal> KvlAppLibFacade::SetConfig(const KvlAppLibConfig& config) {
  // The instance is fetched anew for each call, so calls after a ResetSession reach the new one.
  // The temporary shared pointer keeps the instance alive until the call returns.
  return KvlAppLib::GetInstance()->SetConfig(config);
}
KvlStatusCode KvlAppLibFacade::SetAppRuntimeConfig(const std::string& locale,
                                                   const std::string& appName,
                                                   const std::string& appVersion) {
  return KvlAppLib::GetInstance()->SetAppRuntimeConfig(locale, appName, appVersion);
}
APIStatusResult<KvlProfileAnswer> KvlAppLibFacade::GetLatestKvlProfile(
    std::unique_ptr<WorkflowResult> request, int32_t sequence, GetProfileType type) {
  // Ownership of the request is moved on through each layer, so the caller's pointer is empty
  // afterwards, even if the request is refused for lack of a configuration.
  return KvlAppLib::GetInstance()->GetLatestKvlProfile(std::move(request), sequence, type);
}
APIStatusResult<GetKvlProfileResult> KvlAppLibFacade::GetCachedKvlProfile() {
  return KvlAppLib::GetInstance()->GetCachedKvlProfile();
}
APIStatusResult<GetQisAccessTokenApiResult> KvlAppLibFacade::QisAccessToken(bool forceRefresh,
                                                                            bool throttling) {
  return KvlAppLib::GetInstance()->QisAccessToken(forceRefresh, throttling);
}
KvlStatusCode KvlAppLibFacade::QisCachedAccessToken(std::string& accessToken) {
  return KvlAppLib::GetInstance()->QisCachedAccessToken(accessToken);
}
APIStatusResult<GetQisContinueTokenApiResult> KvlAppLibFacade::QisContinueToken(
    const std::string& accessToken, const std::string& targetClientId,
    const std::string& targetRedirectUri, const std::string& targetScope,
    const std::string& targetResponseType, bool throttling) {
  return KvlAppLib::GetInstance()->QisContinueToken(accessToken, targetClientId, targetRedirectUri,
                                                    targetScope, targetResponseType, throttling);
}
APIStatusResult<GetPrincipalApiResult> KvlAppLibFacade::GetPrincipal() {
  return KvlAppLib::GetInstance()->GetPrincipal();
}
APIStatusResult<ProcessAuthResultApiResult> KvlAppLibFacade::ProcessAuthorizationResult(
    const WorkflowResult& result) {
  return KvlAppLib::GetInstance()->ProcessAuthorizationResult(result);
}
KvlStatusCode KvlAppLibFacade::SetProxyCredentials(const std::string& userName,
                                                   const std::string& password, bool saveOnDisk) {
  return KvlAppLib::GetInstance()->SetProxyCredentials(userName, password, saveOnDisk);
}
APIStatusResult<GetProxyCredentialsApiResult> KvlAppLibFacade::GetProxyCredentials() {
  return KvlAppLib::GetInstance()->GetProxyCredentials();
}
bool KvlAppLibFacade::HandleTokenInvalidation() {
  (void)KvlAppLib::GetInstance();  // the library's services are in place
  // Bypasses the instance's methods, so neither configured_ is tested nor a status line written.
  return Common().HandleTokenInvalidation();
}
bool KvlAppLibFacade::ResetSession() {
  return KvlAppLib::ResetSession();
}
internal::InMemoryStorage* KvlAppLibFacade::GetInMemoryStorage() {
  // Goes straight to the factory and, unlike the forwarding calls, does not create the instance or
  // install the services.
  return KvlLibFactory::GetInMemoryStorage(KvlLibContext::GetInstance());
}
void KvlAppLibFacade::CancelAllRequests() {
  // Takes neither the facade lock nor an instance, so it does not have to wait for a thread that
  // is busy inside GetInstance or ResetSession.
  internal::HttpRequest::CancelAllRequests();
}

}  // namespace talvo::kvl
