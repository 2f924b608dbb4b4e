/*
 * Builds the sign-in library's service objects from the configuration held by KvlLibContext, and
 * connects the lower layers back to this one through small adapters. Data runs from the app
 * configuration into settings objects, which the connectors and managers built from them take
 * over. The adapters installed by InstallLibraryServices look the context up on each call instead
 * of keeping it, so they go on working after ResetSession has removed it. Shared state is the
 * identifier in the context, guarded by its lock, and the process-wide singletons, which
 * ResetSession clears in a fixed order.
 */
#include "signin/identity/kvl_lib_factory.h"

#include "signin/foundation/ingest_services.h"
#include "signin/foundation/kvl_constants.h"
#include "signin/foundation/library_state.h"
#include "signin/foundation/session_id.h"
#include "signin/foundation/signin_os_utils.h"
#include "signin/foundation/signin_string_utils.h"
#include "signin/foundation/with_logger.h"
#include "signin/identity/nu_secure_profile_fetcher.h"
#include "signin/identity/sign_in_path_status.h"
#include "signin/transport/device_identifier.h"
#include "signin/transport/storage_event_adapter.h"
#include "signin/transport/storage_manager.h"
#include "signin/transport/storage_seams.h"
#include "signin/transport/transport_setup.h"

namespace talvo::kvl::internal {
namespace {

constexpr char kLogName[] = "KvlLibFactory";

// What the principal store asks of the factory. Its flag says "consult the
// stored principal", the opposite of the factory's.
class LibraryPrincipalFactory : public PrincipalFactory {
 public:
  std::string GetIdentifierForQISInteraction(bool consultStored) override {
    // The negation is essential: a request to consult the stored principal (true) must arrive as
    // doNotConsultStored = false.
    return KvlLibFactory::GetIdentifierForQISInteraction(KvlLibContext::GetInstance(),
                                                         !consultStored);
  }
  std::shared_ptr<KvluIdentityCommands> CreateKvluCommands() override {
    return KvlLibFactory::CreateKvluCommands(KvlLibContext::GetInstance());
  }
};

// What the helper's identity hand-over asks of this layer: a token answer
// fresh from the identity service, and the token invalidation when the
// service refuses the device token.
class LibraryKvluIdentityServices : public KvluIdentityServices {
 public:
  int32_t FetchAccessTokenFromDeviceToken(const std::string& deviceToken,
                                          const std::string& deviceId,
                                          std::string& response) override {
    // The final true forces a refresh, so the answer does not come from the cache. The connector's
    // own status is returned, not one mapped to KvlStatusCode.
    return KvlLibFactory::CreateQisConnector(KvlLibContext::GetInstance(), "", "", "")
        ->FetchAccessTokenFromDeviceToken(deviceToken, deviceId, response, true);
  }
  void HandleTokenInvalidation() override {
    (void)KvlLibFactory::GetKvlCommonLib(KvlLibContext::GetInstance())->HandleTokenInvalidation();
  }
};

// The keychain storage's routed calls go to the runner of the moment, which
// the configuration names; without one the helper is not run (4).
class LibraryKvluStorageCommands : public KvluStorageCommands {
 public:
  int32_t KVLUSaveToStorage(const std::string& resourceName, const std::string& key,
                            const std::string& data) override {
    // Held in a local shared pointer, so the runner stays alive for this call even if a reset on
    // another thread lets go of it meanwhile.
    auto runner = Runner();
    return runner ? runner->KVLUSaveToStorage(resourceName, key, data) : kHelperNotRun;
  }
  int32_t KVLUGetItemFromStorage(const std::string& resourceName, const std::string& key,
                                 std::string& data) override {
    auto runner = Runner();
    return runner ? runner->KVLUGetItemFromStorage(resourceName, key, data) : kHelperNotRun;
  }
  int32_t KVLUDeleteItemFromStorage(const std::string& resourceName,
                                    const std::string& key) override {
    auto runner = Runner();
    return runner ? runner->KVLUDeleteItemFromStorage(resourceName, key) : kHelperNotRun;
  }

 private:
  // Answered when CreateKvluCommands gives null, which it does while no app configuration is set.
  static constexpr int32_t kHelperNotRun = 4;
  static std::shared_ptr<KvluCommands> Runner() {
    return KvlLibFactory::CreateKvluCommands(KvlLibContext::GetInstance());
  }
};

// The analytics sender's token: the stored principal's device token looked up
// in the identity connector's cache, never fetched.
int32_t CachedIngestAccessToken(std::string& token) {
  // Returned not only when nobody is stored but also when the store reports a failure or an object
  // could not be made.
  constexpr int32_t kNoPrincipal = static_cast<int32_t>(KvlStatusCode::QisUnknownError);
  std::unique_ptr<IUserPrincipalMgr> manager = KvlLibFactory::CreateUserPrincipalManager();
  // Starts as a failure, so a missing manager cannot pass for a successful read.
  PrincipalMgrOperationStatus status = 1;
  std::unique_ptr<UserPrincipalEntity> principal =
      manager ? manager->GetUserPrincipal(status) : nullptr;
  std::unique_ptr<QISConnector> connector =
      KvlLibFactory::CreateQisConnector(KvlLibContext::GetInstance(), "", "", "");
  if (status != 0 || !principal || !connector)
    return kNoPrincipal;
  // Mapped to a library status, so both return paths speak the same set of codes.
  return static_cast<int32_t>(MapQISConnectorStatusToKvlStatus(
      connector->GetCachedAccessToken(principal->GetDeviceToken(), token)));
}

}  // namespace

// The internal:: qualifier is needed here and in the next two methods. Without it the name would
// find this member function first, and the call would recurse without end.
std::unique_ptr<UserPrincipalDao> KvlLibFactory::CreateUserPrincipalDao() {
  return internal::CreateUserPrincipalDao();
}

std::unique_ptr<UserProfileDao> KvlLibFactory::CreateUserProfileDao() {
  return internal::CreateUserProfileDao();
}

std::unique_ptr<IUserPrincipalMgr> KvlLibFactory::CreateUserPrincipalManager() {
  return internal::CreateUserPrincipalManager();
}

// Gives null without an app configuration. Each empty text falls back on its own: passing only a
// scope keeps the configured client id and secret, and three empty texts give the configured
// identity unchanged.
std::unique_ptr<IdentityMgtSystemConfig> KvlLibFactory::BuildQisConnectorSettings(
    KvlLibContext* context, const std::string& scope, const std::string& clientId,
    const std::string& clientSecret) {
  const auto config = context->GetAppConfig();
  if (!config)
    return nullptr;
  // The constructor takes client id, secret, scope and host, while this function receives the
  // scope first. Keep the two orders apart when editing, as these are all texts.
  return std::make_unique<IdentityMgtSystemConfig>(
      clientId.empty() ? config->GetClientId() : clientId,
      clientSecret.empty() ? config->GetClientSecret() : clientSecret,
      scope.empty() ? config->GetScope() : scope, config->GetQisHost());
}

std::unique_ptr<QISConnector> KvlLibFactory::CreateQisConnector(KvlLibContext* context,
                                                                const std::string& scope,
                                                                const std::string& clientId,
                                                                const std::string& clientSecret) {
  // A connector is made even without an app configuration; it then receives null settings.
  return std::make_unique<QISConnector>(
      BuildQisConnectorSettings(context, scope, clientId, clientSecret));
}

std::unique_ptr<std::string> KvlLibFactory::BuildPavoConnectorSettings(KvlLibContext* context) {
  const auto config = context->GetAppConfig();
  if (!config)
    return nullptr;
  return std::make_unique<std::string>(config->GetWorkflowServiceHost());
}

std::unique_ptr<PavoWebAPIConnector> KvlLibFactory::CreatePavoWebAPIConnector(
    KvlLibContext* context) {
  return std::make_unique<PavoWebAPIConnector>(BuildPavoConnectorSettings(context));
}

std::unique_ptr<WorkflowRequestParams> KvlLibFactory::BuildWorkflowRequestParams(
    KvlLibContext* context) {
  const auto config = context->GetAppConfig();
  if (!config)
    return nullptr;
  std::string locale, appName, appVersion;
  // The runtime configuration is optional. Without it locale, app name and app version stay empty
  // and the parameters are still built.
  if (const auto runtime = context->GetRuntimeConfig()) {
    locale = runtime->appLocale;
    appName = runtime->appName;
    appVersion = runtime->appVersion;
  }
  std::string deviceId = context->GetDeviceId();
  std::string osUserId = context->GetOsUserId();
  std::string machineName = context->GetMachineName();
  const auto endpoints = context->CreateEndpointConfig();
  const std::string authorizationUrl =
      ConcatStrings(endpoints->GetQisHost(), endpoints->GetQisAuthorizePath());
  // The arguments are matched by position and many are plain strings, so two swapped ones would
  // compile unnoticed. The moved locals must not be used after this call.
  return std::make_unique<WorkflowRequestParams>(
      config->GetAppId(), config->GetAppVersion(), config->GetRunMode(),
      config->GetLibraryVersion(), std::move(locale), std::move(appName), std::move(appVersion),
      config->GetPlatform(), config->GetOsVersion(), std::move(deviceId), std::move(osUserId),
      std::move(machineName), config->GetClientId(), authorizationUrl, config->GetScope(),
      config->GetRedirectUri(), GetLibraryState(), config->GetAppProfileScope());
}

std::unique_ptr<NUWorkflowMgr> KvlLibFactory::CreateNUWorkflowMgr(KvlLibContext* context) {
  return std::make_unique<NUWorkflowMgr>(BuildWorkflowRequestParams(context));
}

std::unique_ptr<SecureProfileManager> KvlLibFactory::CreateSecureProfileManager(
    KvlLibContext* context) {
  // Tested first because the workflow parameters would be null without a configuration; callers
  // get null instead of a manager built on them.
  if (!context->GetAppConfig())
    return nullptr;
  // Ownership is nested: the manager's parameters own the handler, whose parameters own the
  // profile fetcher and the workflow manager.
  auto handler = std::make_unique<NULatestSecureProfileHandler>(
      std::make_unique<NULatestSecureProfileHandlerParams>(CreateNUSecureProfileFetcher(context),
                                                           CreateNUWorkflowMgr(context)));
  return std::make_unique<SecureProfileManager>(
      std::make_unique<SecureProfileManagerParams>(std::move(handler)));
}

// Picks the identifier in this order: the stored principal's if it may be consulted, the one kept
// in the context, a newly made one. A new one is kept, so later calls return the same value until
// a stored identifier replaces it.
std::string KvlLibFactory::GetIdentifierForQISInteraction(KvlLibContext* context,
                                                          bool doNotConsultStored) {
  // Held throughout, so two threads never make two identifiers.
  std::lock_guard lock(context->GetIdentifierLock());
  // A reference to the context's own string, so the assignments below change the shared value and
  // are allowed only under the lock.
  std::string& identifier = context->GetIdentifierForQISInteraction();
  if (!doNotConsultStored) {
    PrincipalMgrOperationStatus status = 0;
    const std::unique_ptr<IUserPrincipalMgr> manager = CreateUserPrincipalManager();
    const std::unique_ptr<UserPrincipalEntity> principal = manager->GetUserPrincipal(status);
    // On a failed read or with nobody stored, the kept identifier stays. A stored but empty
    // identifier does replace it, and a new one is then made below.
    if (status == 0 && principal) {
      identifier = principal->GetIdentifierForQISInteraction();
      WithLogger(kLogName, [&](Logger& logger) {
        logger.Debug("%s: Device token identifier is %s", "GetIdentifierForQISInteraction",
                     identifier.c_str());
      });
    }
  }
  if (identifier.empty()) {
    std::string made;
    // Written to a local first, so a failed attempt leaves the identifier empty. The caller then
    // gets an empty text, and the next call tries again.
    if (OSUtils::CreateUuid(made) == 0 && !made.empty()) {
      identifier = made;
      WithLogger(kLogName, [&](Logger& logger) {
        logger.Debug("%s: Genereated device token identifier is %s",
                     "GetIdentifierForQISInteraction", identifier.c_str());
      });
    } else {
      WithLogger(kLogName, [](Logger& logger) { logger.Fatal("", "Failed to generate the uuid"); });
    }
  }
  // The copy is made before the lock is released, so the caller never reads the shared string
  // itself.
  return identifier;
}

KvlCommonLib* KvlLibFactory::GetKvlCommonLib(KvlLibContext*) {
  return KvlCommonLib::GetInstance();
}

std::shared_ptr<KvluCommands> KvlLibFactory::CreateKvluCommands(KvlLibContext* context) {
  const auto config = context->GetAppConfig();
  if (!config)
    return nullptr;
  return KvluCommands::GetInstance(config->GetAppId() + config->GetAppVersion());
}

InMemoryStorage* KvlLibFactory::GetInMemoryStorage(KvlLibContext*) {
  return InMemoryStorage::GetInstance();
}

bool KvlLibFactory::ResetSession() {
  // Asked first because GetInstance below would otherwise create a context only to take it down
  // again.
  if (!KvlLibContext::HasInstance())
    return false;
  // These may log, so they run while the context is still in place and with
  // no library lock held.
  CreateQisConnector(KvlLibContext::GetInstance(), "", "", "")->ClearCaches();
  KvluCommands::ResetInstance();
  InMemoryStorage::GetInstance()->Reset();

  // Detaching decides between simultaneous resets: the one that receives the context finishes the
  // work and returns true, the other gets null and stops.
  std::unique_ptr<KvlLibContext> detached = KvlLibContext::DetachInstance();
  if (!detached)
    return false;  // another reset came first
  // Destroyed holding no lock: its destructor takes LogMutex to retire the
  // logger. From here on nothing logs, so no fresh context is made.
  detached.reset();
  // The session id, cached proxy credentials, device identifiers and library state are held
  // outside the context, so destroying it does not clear them. The shutdown mark is lifted last,
  // after the old state is gone.
  ResetSessionId();
  StorageManager::ClearCachedProxyCredentials();
  ResetDeviceIdentifiers();
  SetLibraryState(kWorkflowState, true);
  KvlLibContext::ClearShutdown();
  return true;
}

// Hands the transport layer its ways back into this one: principal factory, identity services,
// storage commands, event sink and token source. The three adapter objects have no data of their
// own, so one shared instance of each is enough.
void InstallLibraryServices() {
  InstallTransportServices();
  InstallPrincipalFactory(std::make_shared<LibraryPrincipalFactory>());
  InstallKvluIdentityServices(std::make_shared<LibraryKvluIdentityServices>());
  InstallKvluStorageCommands(std::make_shared<LibraryKvluStorageCommands>());
  InstallStorageEventSink(CreateIngestStorageEventSink());
  InstallIngestAccessTokenSource(&CachedIngestAccessToken);
}

}  // namespace talvo::kvl::internal
