/*
 * Tests the factory against live library state: the objects it builds from the configuration, the
 * identifier used towards the identity service, the kept helper runner, the process reset and the
 * clean-up after a token is invalidated. The fixture puts the keychain and the machine identifier
 * in a temporary folder and installs the library services. The context, the connector's maps and
 * the in-memory store belong to the process and not to the fixture, so the tests reach them
 * through static calls. The order of steps matters, as many checks compare what was held before
 * and after one.
 */
#include "signin/identity/kvl_lib_factory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "signin/foundation/kvl_constants.h"
#include "signin/foundation/kvl_deployment_settings.h"
#include "signin/foundation/kvl_lib_context.h"
#include "signin/foundation/library_state.h"
#include "signin/foundation/log_mutex.h"
#include "signin/foundation/session_id.h"
#include "signin/foundation/signin_logger.h"
#include "signin/foundation/testing/signin_recording_log_target.h"
#include "signin/foundation/with_logger.h"
#include "signin/transport/data_storage.h"
#include "signin/transport/device_identifier.h"
#include "signin/transport/testing/storage_test_support.h"
#include "testbed/services/identity_service.h"
#include "testbed/support/test_support.h"

namespace talvo::kvl::internal {
namespace {

const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");

std::unique_ptr<KvlAppConfig> Config(const std::string& appId = "TestApp",
                                     const std::string& appVersion = "1.0",
                                     const std::string& scope = "openid,profile") {
  // These are mostly texts in a fixed order, so two swapped arguments would still compile; the
  // list of texts in the first test is what catches a swap.
  return KvlAppConfig::Init("client-1", "secret-1", scope, appId, appVersion, "profile-scope",
                            "run-mode", kKvlLibraryVersion, "MAC", "12.6.1",
                            kKvlEnvironmentProduction, nullptr, "https://signin.test");
}

// A library with its keychain in a temporary folder, a machine identifier of
// its own and the services of every layer installed.
class KvlLibFactoryTest : public ::testing::Test {
 public:
  // Members are built before this body, so the temporary keychain folder is there when the machine
  // identifier is written. The file is written before the identifiers are reset, so the next
  // device id comes from this text and not from one kept earlier. The hosts set here are the ones
  // the first test expects back.
  KvlLibFactoryTest() {
    SetMachineId("4f1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e");
    ResetDeviceIdentifiers();
    KvlDeploymentSettings settings;
    settings.qisHostProduction = "https://qis.test:4443";
    settings.workflowServiceHostProduction = "https://workflow.test";
    SetKvlDeploymentSettings(settings);
    InstallLibraryServices();
    // A save's hand-over to the helper would ask the identity service for a
    // token answer, and none runs here.
    InstallKvluIdentityServices(nullptr);
  }
  ~KvlLibFactoryTest() override {
    InstallPrincipalFactory(nullptr);
    ResetDeviceIdentifiers();
  }

  // Writes only the file; once a device id has been read it is kept, so a change shows after
  // ResetDeviceIdentifiers or a session reset.
  void SetMachineId(const std::string& id) {
    testsupport::WriteFile(keychain_.temp() / "root/etc/machine-id", id + "\n");
  }
  // Asked for anew at each use, because a session reset takes the context away and a pointer kept
  // across it would be stale; the call makes a new context when there is none.
  static KvlLibContext* Context() { return KvlLibContext::GetInstance(); }
  std::string DeviceToken(const std::string& deviceId = "device-1") {
    return identity_.IssueDeviceToken(testbed::DefaultIdentityUser().userId,
                                      testbed::kInstallerClient.id, deviceId);
  }
  // Reads through a new manager, not one the test has already used. In these tests 0 means a
  // principal is there and 6 that none is.
  static PrincipalMgrOperationStatus StoredStatus() {
    PrincipalMgrOperationStatus status = 0;
    KvlLibFactory::CreateUserPrincipalManager()->GetUserPrincipal(status);
    return status;
  }

  // Declared first and so destroyed last: log lines written while the keychain and the identity
  // service go away can still be recorded.
  testing::ScopedLogRecording log_;
  testing::ScopedKeychain keychain_;
  testbed::IdentityService identity_{{}};
};

TEST_F(KvlLibFactoryTest, ServiceObjectsFromTheConfiguration) {
  // Without a configuration: objects without settings.
  EXPECT_EQ(KvlLibFactory::CreateQisConnector(Context(), "", "", "")->GetConfig(), nullptr);
  EXPECT_EQ(KvlLibFactory::CreatePavoWebAPIConnector(Context())->GetSettings(), nullptr);
  EXPECT_EQ(KvlLibFactory::BuildWorkflowRequestParams(Context()), nullptr);
  EXPECT_EQ(KvlLibFactory::CreateNUWorkflowMgr(Context())->GetParams(), nullptr);
  EXPECT_EQ(KvlLibFactory::CreateKvluCommands(Context()), nullptr);

  Context()->SetAppConfig(Config());
  // Each text falls back on its own: the scope given is kept, while the empty client id and secret
  // come from the configuration. With all three empty the scope becomes "openid,profile" too.
  auto connector = KvlLibFactory::CreateQisConnector(Context(), "own,scope", "", "");
  ASSERT_NE(connector->GetConfig(), nullptr);
  EXPECT_EQ(connector->GetConfig()->clientId, "client-1");
  EXPECT_EQ(connector->GetConfig()->clientSecret, "secret-1");
  EXPECT_EQ(connector->GetConfig()->scope, "own,scope");
  EXPECT_EQ(connector->GetConfig()->baseUrl, "https://qis.test:4443");
  EXPECT_EQ(KvlLibFactory::CreateQisConnector(Context(), "", "", "")->GetConfig()->scope,
            "openid,profile");
  EXPECT_EQ(*KvlLibFactory::CreatePavoWebAPIConnector(Context())->GetSettings(),
            "https://workflow.test");

  auto params = KvlLibFactory::BuildWorkflowRequestParams(Context());
  ASSERT_NE(params, nullptr);
  EXPECT_EQ(params->GetAuthorizationUrl(), "https://qis.test:4443/qis/authorize/v1");
  EXPECT_EQ(params->GetLocale(), "");
  EXPECT_EQ(params->GetAppNameForLocale(), "");
  EXPECT_EQ(params->GetAppVersionForLocale(), "");
  EXPECT_EQ(params->GetLibraryState(), "INIT_STATE");
  // Compared as one list, so that a getter returning its neighbour's text shows at once. The
  // library version is written out here and has to follow kKvlLibraryVersion when that changes.
  const std::vector<std::string> texts = {params->GetAppId(),       params->GetAppVersion(),
                                          params->GetRunMode(),     params->GetLibraryVersion(),
                                          params->GetPlatform(),    params->GetOsVersion(),
                                          params->GetClientId(),    params->GetScope(),
                                          params->GetRedirectUri(), params->GetAppProfileScope()};
  EXPECT_EQ(texts, (std::vector<std::string>{"TestApp", "1.0", "run-mode", "1.27.0.11", "MAC",
                                             "12.6.1", "client-1", "openid,profile",
                                             "https://signin.test", "profile-scope"}));
  // These depend on the machine, so they are compared with the context's answers. The device id
  // must also not be empty, as two empty texts would compare equal.
  EXPECT_EQ(params->GetDeviceId(), Context()->GetDeviceId());
  EXPECT_FALSE(params->GetDeviceId().empty());
  EXPECT_EQ(params->GetOsUserId(), Context()->GetOsUserId());
  EXPECT_EQ(params->GetMachineName(), Context()->GetMachineName());
  ASSERT_NE(params->GetQisConnector(), nullptr);
  EXPECT_EQ(params->GetQisConnector()->GetConfig()->clientId, "client-1");
  ASSERT_NE(params->GetPavoConnector(), nullptr);
  EXPECT_NE(params->GetPrincipalManager(), nullptr);

  Context()->SetRuntimeConfig(
      std::make_unique<KvlAppRuntimeConfig>(KvlAppRuntimeConfig{"fr_FR", "Appli", "1.0.1"}));
  auto manager = KvlLibFactory::CreateNUWorkflowMgr(Context());
  ASSERT_NE(manager->GetParams(), nullptr);
  EXPECT_EQ(manager->GetParams()->GetLibraryState(), "WORKFLOW_STATE");
  EXPECT_EQ(manager->GetParams()->GetLocale(), "fr_FR");
  EXPECT_EQ(manager->GetParams()->GetAppNameForLocale(), "Appli");
  EXPECT_EQ(manager->GetParams()->GetAppVersionForLocale(), "1.0.1");
  EXPECT_EQ(KvlLibFactory::GetKvlCommonLib(Context()), KvlCommonLib::GetInstance());
  EXPECT_EQ(KvlLibFactory::GetInMemoryStorage(Context()), InMemoryStorage::GetInstance());
}

TEST_F(KvlLibFactoryTest, IdentifierForTheIdentityService) {
  Context()->SetAppConfig(Config());
  // Nothing stored: a new UUID, then the same one.
  const std::string made = KvlLibFactory::GetIdentifierForQISInteraction(Context(), false);
  EXPECT_TRUE(std::regex_match(made, kUuid)) << made;
  EXPECT_EQ(KvlLibFactory::GetIdentifierForQISInteraction(Context(), false), made);
  EXPECT_EQ(KvlLibFactory::GetIdentifierForQISInteraction(Context(), true), made);

  // A stored principal's identifier wins when the store is consulted.
  ASSERT_EQ(KvlLibFactory::CreateUserPrincipalManager()->SaveUserPrincipal(DeviceToken(),
                                                                           "stored-identifier"),
            0);
  // The consulting call comes first and leaves the stored identifier as the one held, so the
  // second call returns it without asking the store.
  EXPECT_EQ(KvlLibFactory::GetIdentifierForQISInteraction(Context(), false), "stored-identifier");
  EXPECT_EQ(KvlLibFactory::GetIdentifierForQISInteraction(Context(), true), "stored-identifier");

  // A stored principal without one: a new UUID on every call that consults the store.
  ASSERT_EQ(KvlLibFactory::CreateUserPrincipalDao()->SaveUserPrincipal("KVL_CREATOR_ID",
                                                                       DeviceToken(), ""),
            0);
  // Each call takes over the stored empty identifier, finds the held one empty and makes a new
  // UUID, so three calls give three different texts and the set ends with 3.
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    const std::string each = KvlLibFactory::GetIdentifierForQISInteraction(Context(), false);
    EXPECT_TRUE(std::regex_match(each, kUuid)) << each;
    seen.insert(each);
  }
  EXPECT_EQ(seen.size(), 3u);
  // Expected to be the UUID of the third call; a fourth value would not be in the set and its
  // count would be 0.
  const std::string last = KvlLibFactory::GetIdentifierForQISInteraction(Context(), true);
  EXPECT_EQ(seen.count(last), 1u);  // the flag keeps what is held
  EXPECT_EQ(KvlLibFactory::GetIdentifierForQISInteraction(Context(), true), last);

  bool logged = false;
  for (const auto& record : log_->Records())
    logged |= record.subComponent == "KvlLibFactory" &&
              record.message ==
                  "GetIdentifierForQISInteraction: Genereated device token "
                  "identifier is " +
                      last;
  EXPECT_TRUE(logged);
}

// The identifier passed is empty, so the manager gets one from the installed factory. The store
// and the context then have to agree on it, or later token requests would use another identifier
// than the saved one.
TEST_F(KvlLibFactoryTest, ThePrincipalStoreSavesWithTheFactorysIdentifier) {
  Context()->SetAppConfig(Config());
  auto principals = KvlLibFactory::CreateUserPrincipalManager();
  ASSERT_EQ(principals->SaveUserPrincipal(DeviceToken(), ""), 0);
  PrincipalMgrOperationStatus status = -1;
  auto stored = principals->GetUserPrincipal(status);
  ASSERT_EQ(status, 0);
  const std::string identifier = stored->GetIdentifierForQISInteraction();
  EXPECT_TRUE(std::regex_match(identifier, kUuid)) << identifier;
  EXPECT_EQ(KvlLibFactory::GetIdentifierForQISInteraction(Context(), false), identifier);
  EXPECT_EQ(KvlLibFactory::GetIdentifierForQISInteraction(Context(), true), identifier);

  // A later save without an identifier keeps the one held.
  ASSERT_EQ(principals->SaveUserPrincipal(DeviceToken("device-2"), ""), 0);
  EXPECT_EQ(principals->GetUserPrincipal(status)->GetIdentifierForQISInteraction(), identifier);
  // The transport's services are installed too.
  EXPECT_FALSE(Context()->GetDeviceId().empty());
  EXPECT_NE(Context()->CreateStorageManager(), nullptr);
}

TEST_F(KvlLibFactoryTest, HelperRunnerAndSessionReset) {
  Context()->SetAppConfig(Config("TestApp", "1.0"));
  auto first = KvlLibFactory::CreateKvluCommands(Context());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->GetCallerId(), "TestApp1.0");
  Context()->SetAppConfig(Config("Other", "2"));
  EXPECT_EQ(KvlLibFactory::CreateKvluCommands(Context()), first);  // kept with its caller id
  std::string data, profile = "answer";
  EXPECT_EQ(first->KVLUGetItemFromStorage("r", "k", data), 4);  // no helper installed
  EXPECT_EQ(first->UpdateIdentity("t", "d", profile), 503);
  // The empty device token gives 5 where the missing helper gave 503 just above, so the argument
  // is checked before the helper is looked for.
  EXPECT_EQ(first->UpdateIdentity("", "d", profile), 5);

  EXPECT_TRUE(KvlLibFactory::ResetSession());
  EXPECT_FALSE(KvlLibFactory::ResetSession());  // nothing made a context since
  {
    // GetLogger is called with LogMutex held. The block ends before the reset, so this thread does
    // not hold the lock while the library state is cleared.
    std::lock_guard lock(LogMutex);
    EXPECT_NE(GetLogger("Test", "", ""), nullptr);  // makes one
  }
  EXPECT_TRUE(KvlLibFactory::ResetSession());

  Context()->SetAppConfig(Config("NewApp", "3"));
  auto second = KvlLibFactory::CreateKvluCommands(Context());
  ASSERT_NE(second, nullptr);
  // Comparing the pointers proves a new runner, because first still holds the old one and its
  // address cannot have been used again.
  EXPECT_NE(second, first);
  EXPECT_EQ(second->GetCallerId(), "NewApp3");
  EXPECT_EQ(first->GetCallerId(), "TestApp1.0");  // a holder keeps its runner
}

TEST_F(KvlLibFactoryTest, ResetForgetsTheStateOfTheProcess) {
  Context()->SetAppConfig(Config());
  Context()->SetRuntimeConfig(
      std::make_unique<KvlAppRuntimeConfig>(KvlAppRuntimeConfig{"de_DE", "App", "1"}));
  const std::string identifier = KvlLibFactory::GetIdentifierForQISInteraction(Context(), true);
  const std::string session = GetSessionId()->GetValue();
  const std::string deviceId = Context()->GetDeviceId();
  auto storage = Context()->CreateStorageManager();
  ASSERT_EQ(storage->SaveProxyCredentials("agent", "s3cret", false), 0);  // the cache only
  QISConnector::SetRefreshTokenInMap("key", "refresh");
  InMemoryStorage::GetInstance()->SetPrincipal("principal");
  InMemoryStorage::GetInstance()->SetTokenUserGuid("user");
  SetMachineId("0000aaaa1111bbbb2222cccc3333dddd");  // kept identifiers hide this until reset
  EXPECT_EQ(Context()->GetDeviceId(), deviceId);
  // The library is shut down first, so that the reset also has a shutdown state to undo.
  KvlLibContext::MarkShutdown();
  EXPECT_EQ(GetLibraryState(), kShutdownState);

  ASSERT_TRUE(KvlLibFactory::ResetSession());
  // Has to come before the next use of Context(), which would make a new context and hide whether
  // the reset removed the old one.
  EXPECT_FALSE(KvlLibContext::HasInstance());  // nothing logged after the context went
  EXPECT_EQ(GetLibraryState(), kWorkflowState);
  EXPECT_NE(GetSessionId()->GetValue(), session);
  std::string user, password;
  EXPECT_EQ(Context()->CreateStorageManager()->GetProxyCredentials(user, password),
            kStorageNotFound);
  // The machine file was changed before the reset; a different id shows that the kept identifiers
  // were dropped and the new text was read.
  EXPECT_NE(Context()->GetDeviceId(), deviceId);
  EXPECT_EQ(Context()->GetAppConfig(), nullptr);
  EXPECT_EQ(QISConnector::GetCacheSizes().refreshTokens, 0u);
  EXPECT_EQ(InMemoryStorage::GetInstance()->GetPrincipal(), "");
  EXPECT_EQ(InMemoryStorage::GetInstance()->GetTokenUserGuid(), "");
  const std::string fresh = KvlLibFactory::GetIdentifierForQISInteraction(Context(), true);
  EXPECT_NE(fresh, identifier);
  // The shutdown flag is clear: the library logs again, and can be shut down again.
  {
    std::lock_guard lock(LogMutex);
    EXPECT_NE(GetLogger("Test", "", ""), nullptr);
  }
  KvlLibContext::MarkShutdown();
  EXPECT_EQ(GetLibraryState(), kShutdownState);
}

// Eight threads log and use the connector's shared maps while this one resets twenty times. The
// main check is that the test ends: a deadlock between their locks would show as a hang.
TEST_F(KvlLibFactoryTest, AResetWhileOtherThreadsLogAndUseConnectorsEnds) {
  Context()->SetAppConfig(Config());
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&stop, &rounds, t] {
      while (!stop) {
        WithLogger("KvlController", [t](Logger& logger) { logger.Info("thread %d", t); });
        QISConnector connector(std::make_unique<IdentityMgtSystemConfig>(
            "client-1", "secret-1", "scope", "https://qis.test:4443"));
        QISConnector::SetRefreshTokenInMap("key-" + std::to_string(t), "refresh");
        std::string access;
        connector.GetCachedAccessToken("device-token", access);
        ++rounds;
      }
    });
  for (int i = 0; i < 20; ++i) {
    KvlLibFactory::ResetSession();
    Context()->SetAppConfig(Config());  // only this thread touches the context itself
  }
  // The resets may be over before the threads have really started; waiting for 100 rounds makes
  // sure that they did some work.
  while (rounds < 100)
    std::this_thread::yield();
  // Set before the joins, since the threads leave their loop on this flag; without it the joins
  // would wait for ever.
  stop = true;
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_TRUE(KvlLibFactory::ResetSession());
}

TEST_F(KvlLibFactoryTest, TokenInvalidationForgetsTheSignedInUser) {
  Context()->SetAppConfig(Config());
  KvlCommonLib& common = *KvlLibFactory::GetKvlCommonLib(Context());
  EXPECT_TRUE(common.HandleTokenInvalidation());  // nobody signed in
  EXPECT_EQ(StoredStatus(), 6);

  ASSERT_EQ(KvlLibFactory::CreateUserPrincipalManager()->SaveUserPrincipal(DeviceToken(), "id-1"),
            0);
  ASSERT_EQ(Context()->CreateStorageManager()->SaveOSUserGuid("os-user-guid"), 0);
  QISConnector::SetRefreshTokenInMap("key", "refresh");
  QISConnector::SetAccessTokenInMap("refresh", "access", "{}", UINT64_MAX);
  QISConnector::SetQISProfileInMap("access", "{}", UINT64_MAX);
  InMemoryStorage::GetInstance()->SetPrincipal("device-token");
  InMemoryStorage::GetInstance()->SetIdentifierForQISInteraction("id-1");
  ASSERT_EQ(StoredStatus(), 0);

  // The second turn finds nothing left to remove and must still succeed, because the library can
  // call this twice for one refused token: the fetcher's exchange does it, and its routing to
  // sign-in does it again.
  for (int call = 0; call < 2; ++call) {
    EXPECT_TRUE(common.HandleTokenInvalidation());
    EXPECT_EQ(StoredStatus(), 6);
    const auto sizes = QISConnector::GetCacheSizes();
    // The sizes are unsigned counts, so a sum of 0 means that each of the four is 0.
    EXPECT_EQ(sizes.refreshTokens + sizes.accessTokens + sizes.profiles + sizes.throttleStates, 0u);
    std::string guid;
    EXPECT_EQ(CreateDataStorage()->GetFromUserStorage("Talvo User OS Info", "User OS Info", guid,
                                                      nullptr),
              kStorageNotFound);
    EXPECT_EQ(InMemoryStorage::GetInstance()->GetPrincipal(), "");
    EXPECT_EQ(InMemoryStorage::GetInstance()->GetIdentifierForQISInteraction(), "");
  }
  // One call before the sign-in and two in the loop give 3, so nothing else in the test
  // invalidated a token.
  size_t invoked = 0;
  for (const auto& record : log_->Records())
    invoked += record.subComponent == "KvlCommonLib" &&
               record.message == "HandleTokenInvalidation: invoked";
  EXPECT_EQ(invoked, 3u);
}

}  // namespace
}  // namespace talvo::kvl::internal
