/*
 * Drives the application-facing operations through a stateless facade, against identity doubles
 * and a keychain under a temporary root, and checks the statuses, results, log lines and requests
 * that come out. The state behind the facade sits in process-wide singletons, so the fixture
 * resets what one test could leave for the next. A typical test configures the library, puts a
 * principal in the store through a helper or an authorisation result, then reads it back through
 * the facade or straight from the layers below. SetConfig succeeds once per session, so a test
 * that needs several configurations has to reset the session between them. The closing fixture
 * adds a utility helper double and checks the command lines it receives.
 */
#include "signin/controller/kvl_app_lib.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/keychain.h"
#include "platform/machine_names.h"
#include "platform/timing.h"
#include "signin/foundation/kvl_app_config.h"
#include "signin/foundation/kvl_lib_context.h"
#include "signin/foundation/signin_logger.h"
#include "signin/foundation/signin_os_utils.h"
#include "signin/foundation/workflow_entity.h"
#include "signin/identity/kvl_common_lib.h"
#include "signin/identity/kvl_lib_factory.h"
#include "signin/identity/testing/qis_test_support.h"
#include "signin/transport/data_storage.h"
#include "signin/transport/device_identifier.h"
#include "signin/transport/in_memory_storage.h"
#include "signin/transport/storage_manager.h"
#include "signin/transport/storage_seams.h"
#include "signin/transport/testing/kvlu_test_support.h"
#include "signin/transport/testing/storage_test_support.h"

namespace talvo::kvl {
namespace {

namespace kc = platform::keychain;
using internal::KvlLibContext;
using internal::KvlLibFactory;
using internal::testing::kDeviceId;
using internal::testing::kScope;

// The facade over the library against the identity and workflow doubles and
// the keychain under a test root, with no environment source but the
// configuration.
class KvlAppLibTest : public internal::testing::QisConnectorFixture {
 protected:
  // The base fixture comes first because the steps here build on it. The machine-id file is
  // written before the device identifiers are reset, so an identifier worked out afterwards comes
  // from this test's root and not from an earlier test.
  void SetUp() override {
    QisConnectorFixture::SetUp();
    // Nothing here waits for a time-out to pass: full time keeps the token
    // exchanges' time-outs far from the work they bound.
    platform::Timing::SetScaleForTesting(1);
    // Environment 6 is resolved from this variable, so a value inherited from the shell that runs
    // the tests would change what such a configuration turns into.
    unsetenv("KVL_ENVIRONMENT");
    // The process id in the prefix keeps test processes that run side by side from meeting under
    // the same machine-wide names.
    platform::SetMachineWidePrefixForTesting("kvl-app-lib-" + std::to_string(getpid()) + "-");
    testsupport::WriteFile(keychain_.temp() / "root/etc/machine-id",
                           "4f1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e\n");
    internal::ResetDeviceIdentifiers();
    internal::InMemoryStorage::GetInstance()->Reset();
  }
  // Undoes SetUp and leaves the base fixture for last. The principal factory, the prefix and the
  // variable are process-wide, so anything left in them would reach the next test in this process.
  void TearDown() override {
    internal::InstallPrincipalFactory(nullptr);
    internal::ResetDeviceIdentifiers();
    platform::SetMachineWidePrefixForTesting("");
    unsetenv("KVL_ENVIRONMENT");
    QisConnectorFixture::TearDown();
  }

  // Fields not named here keep their defaults, such as an empty profile scope and run mode 0. The
  // designators have to stay in the order in which the struct declares its fields. The redirect
  // address is the test server's own origin, which is what lets results built on Origin() be
  // accepted.
  KvlAppLibConfig Config(internal::KvlEnvironment environment = 5) const {
    return {.appId = "TestApp",
            .appVersion = "1.0",
            .clientId = testbed::kInstallerClient.id,
            .clientSecret = testbed::kInstallerClient.secret,
            .scope = kScope,
            .environment = environment,
            .redirectUri = Origin()};
  }
  // ASSERT_EQ returns from this helper only: when configuring fails the failure is recorded, but
  // the calling test carries on with an unconfigured library.
  void Configure() { ASSERT_EQ(facade_.SetConfig(Config()).GetStatus(), KvlStatusCode::Success); }

  // A device token of the default user, stored as a finished sign-in stores it.
  std::string SignIn() {
    const std::string token = DeviceToken();
    // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns a
    // value. The token is stored directly under kDeviceId, without passing through
    // ProcessAuthorizationResult.
    EXPECT_EQ(KvlLibFactory::CreateUserPrincipalManager()->SaveUserPrincipal(token, kDeviceId), 0);
    return token;
  }
  // A device token for the identifier the library uses, as its sign-in page asks for one.
  std::string LibraryDeviceToken() const {
    // Unlike the token SignIn stores under the fixed kDeviceId, this one is issued for the
    // identifier the library itself presents, and nothing is stored: the caller puts it into a
    // result address.
    return identity_->IssueDeviceToken(
        testbed::DefaultIdentityUser().userId, testbed::kInstallerClient.id,
        KvlLibFactory::GetIdentifierForQISInteraction(KvlLibContext::GetInstance(), false));
  }
  // Reads the store below the facade, so it works without a configuration and writes no facade
  // status line. The tests here meet 0 for a stored principal and 6 once there is none.
  static int32_t StoredPrincipalStatus() {
    internal::PrincipalMgrOperationStatus status = 0;
    (void)KvlLibFactory::CreateUserPrincipalManager()->GetUserPrincipal(status);
    return status;
  }
  // The read's own status is dropped, so a missing item can only show up as a value that differs
  // from the expected one.
  static std::string OsUserItem() {
    std::string value;
    internal::DataStorage storage;
    storage.GetFromUserStorage("Talvo User OS Info", "User OS Info", value, nullptr);
    return value;
  }
  // Being a member, it exists before SetUp runs, which writes the machine-id file under its
  // temporary directory.
  internal::testing::ScopedKeychain keychain_;
  KvlAppLibFacade facade_;
};

TEST_F(KvlAppLibTest, ConfiguredOnce) {
  // Before SetConfig: the operations that need a configuration refuse, the proxy ones work.
  EXPECT_EQ(facade_.QisAccessToken(false, false).GetStatus(), KvlStatusCode::NotConfigured);
  // This operation refuses with 13 where the others give NotConfigured (2), and it still hands
  // back a result: response type 9, with the 13 repeated inside the profile result.
  const auto profile = facade_.GetLatestKvlProfile(nullptr, 0, 1);
  EXPECT_EQ(static_cast<int32_t>(profile.GetStatus()), 13);
  ASSERT_NE(profile.GetResult(), nullptr);
  EXPECT_EQ(profile.GetResult()->responseType, 9);
  EXPECT_EQ(profile.GetResult()->profileResult->GetStatus().value(), 13);
  EXPECT_EQ(facade_.GetPrincipal().GetStatus(), KvlStatusCode::NotConfigured);
  EXPECT_EQ(facade_.QisContinueToken("a", "b", "", "", "", false).GetStatus(),
            KvlStatusCode::NotConfigured);
  std::string cached;
  EXPECT_EQ(facade_.QisCachedAccessToken(cached), KvlStatusCode::NotConfigured);
  // saveOnDisk is false, so this shows the round trip through the process alone;
  // ProxyStorageStatuses covers the keychain.
  EXPECT_EQ(facade_.SetProxyCredentials("proxy-user", "proxy-pass", false), KvlStatusCode::Success);
  const auto proxy = facade_.GetProxyCredentials();
  ASSERT_EQ(proxy.GetStatus(), KvlStatusCode::Success);
  EXPECT_EQ(proxy.GetResult()->userName, "proxy-user");
  EXPECT_EQ(proxy.GetResult()->password, "proxy-pass");
  // The refusals above must come before any network traffic, not after a failed exchange.
  EXPECT_EQ(TokenRequests(), 0u);

  const auto first = facade_.SetConfig(Config());
  ASSERT_EQ(first.GetStatus(), KvlStatusCode::Success);
  EXPECT_EQ(first.GetResult()->value, 0);
  // Differs from the first configuration in the application id alone, so finding "TestApp" below
  // proves that the refused call replaced nothing.
  KvlAppLibConfig other = Config();
  other.appId = "OtherApp";
  EXPECT_EQ(facade_.SetConfig(other).GetStatus(), KvlStatusCode::AlreadyConfigured);
  // Read from the library context and not through the facade, to see what the lower layers will
  // work with.
  const auto config = KvlLibContext::GetInstance()->GetAppConfig();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->GetAppId(), "TestApp");
  EXPECT_EQ(config->GetClientId(), testbed::kInstallerClient.id);
  EXPECT_EQ(config->GetRedirectUri(), Origin());
  EXPECT_EQ(config->GetLibraryVersion(), "1.27.0.11");
  EXPECT_EQ(config->GetPlatform(), "MAC");
  std::string osVersion;
  internal::OSUtils::GetOsVersion(osVersion);
  EXPECT_EQ(config->GetOsVersion(), osVersion);
  EXPECT_EQ(config->GetRunMode(), "");
  EXPECT_EQ(facade_.GetCachedKvlProfile().GetStatus(), KvlStatusCode::CachedProfileNotFound);
  EXPECT_EQ(facade_.GetCachedKvlProfile().GetResult(), nullptr);
}

TEST_F(KvlAppLibTest, EnvironmentsTheConfigurationHolds) {
  struct Case {
    internal::KvlEnvironment given;
    const char* variable;  // KVL_ENVIRONMENT, when set
    internal::KvlEnvironment configured;
  };
  // The variable counts only for 6: {6, "stage"} gives 2 and {6, "QA"} gives 1, while {3, "stage"}
  // still gives 1. Without a variable 6 becomes 5. Of the others, 3 folds into 1, 4 into 2, the
  // unknown 9 into 5, and 1, 2 and 5 stay as they are.
  const Case cases[] = {{6, nullptr, 5}, {6, "stage", 2}, {6, "QA", 1},
                        {3, "stage", 1}, {4, nullptr, 2}, {1, nullptr, 1},
                        {2, nullptr, 2}, {5, nullptr, 5}, {9, nullptr, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.given) + " " + (c.variable ? c.variable : "-"));
    // A row without a variable has to remove it, or it would inherit the one set by the row
    // before.
    if (c.variable)
      setenv("KVL_ENVIRONMENT", c.variable, 1);
    else
      unsetenv("KVL_ENVIRONMENT");
    // Without the reset the second row would get AlreadyConfigured and the context would still
    // show the first row's environment.
    ASSERT_TRUE(facade_.ResetSession());
    ASSERT_EQ(facade_.SetConfig(Config(c.given)).GetStatus(), KvlStatusCode::Success);
    EXPECT_EQ(KvlLibContext::GetInstance()->GetAppConfig()->GetEnvironment(), c.configured);
  }
}

TEST_F(KvlAppLibTest, AccessTokenOutcomes) {
  Configure();
  // Nobody stored: 218 without a request.
  auto answer = facade_.QisAccessToken(true, false);
  EXPECT_EQ(answer.GetStatus(), KvlStatusCode::PrincipalNotFound);
  EXPECT_EQ(TokenRequests(), 0u);

  const std::string deviceToken = SignIn();
  // Forces a refresh, so the token has to come from an exchange of the device token just stored.
  answer = facade_.QisAccessToken(true, false);
  ASSERT_EQ(answer.GetStatus(), KvlStatusCode::Success);
  Json::Value token;
  ASSERT_TRUE(internal::ParseJsonText(answer.GetResult()->tokenResponse, token));
  EXPECT_TRUE(identity_->IsLiveAccessToken(token["access_token"].asString()));
  std::string cached;
  EXPECT_EQ(facade_.QisCachedAccessToken(cached), KvlStatusCode::Success);
  EXPECT_EQ(cached, token["access_token"].asString());

  struct Case {
    const char* name;
    testbed::ScriptedAnswer answer;
    int32_t status;
    // Whether tokenResponse must be non-empty although the call failed.
    bool responseKept;
  };
  // The password row has to stay last: it makes the library drop the stored device token, after
  // which further rows would end in 218 without reaching their scripted answer. The 429 row has an
  // empty body and still expects a response text, so that text cannot be the body alone; its
  // Retry-After header is the only other content scripted.
  const Case cases[] = {
      {"jump",
       {.status = 400, .body = R"({"error":"ride_TalvoID_acct_terms","jump":"https://j/1"})"},
       317,
       true},
      {"retry later", {.status = 429, .body = "", .headers = {{"Retry-After", "120"}}}, 324, true},
      {"other failure", {.status = 500, .body = "{}"}, 503, false},
      {"password changed",
       {.status = 400, .body = R"({"error":"ride_TalvoID_acct_password_update"})"},
       220,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connector()->ClearCaches();  // no refresh token: the device token itself is exchanged
    identity_->Script(testbed::kQisTokenPath, c.answer);
    answer = facade_.QisAccessToken(true, false);
    EXPECT_EQ(static_cast<int32_t>(answer.GetStatus()), c.status);
    ASSERT_NE(answer.GetResult(), nullptr);
    // The two sides are opposites: a kept response means empty() is false, and !responseKept is
    // false as well.
    EXPECT_EQ(answer.GetResult()->tokenResponse.empty(), !c.responseKept)
        << answer.GetResult()->tokenResponse;
    EXPECT_EQ(answer.GetResult()->second, "");
  }
  // The refused device token is forgotten.
  EXPECT_EQ(StoredPrincipalStatus(), 6);
  EXPECT_EQ(internal::InMemoryStorage::GetInstance()->GetPrincipal(), "");
  // No refresh is forced here, so an access token left in a cache would turn this into a success.
  EXPECT_EQ(facade_.QisAccessToken(false, false).GetStatus(), KvlStatusCode::PrincipalNotFound);
  // The variable still holds the token from the first exchange, so the empty string checked next
  // shows that a failing call clears the caller's text.
  EXPECT_EQ(facade_.QisCachedAccessToken(cached), KvlStatusCode::GenericFailure);
  EXPECT_EQ(cached, "");
  (void)deviceToken;
}

TEST_F(KvlAppLibTest, ContinueTokenNeedsItsArguments) {
  Configure();
  // The count is compared with its earlier value, so the check does not depend on the server
  // starting at zero. Each call below leaves out one of the two arguments, first the access token
  // and then the target client, and must be turned down before a request is sent.
  const size_t before = server_.RequestsTo(testbed::kQisJumpTokenPath).size();
  EXPECT_EQ(facade_.QisContinueToken("", "other-client", "", "", "", false).GetStatus(),
            KvlStatusCode::InvalidParam);
  EXPECT_EQ(facade_.QisContinueToken("access", "", "", "", "", false).GetStatus(),
            KvlStatusCode::InvalidParam);
  EXPECT_EQ(server_.RequestsTo(testbed::kQisJumpTokenPath).size(), before);
}

TEST_F(KvlAppLibTest, PrincipalAsStored) {
  Configure();
  // With nothing stored the result is null. The damaged record further down is told apart by
  // giving a result whose texts are empty.
  auto principal = facade_.GetPrincipal();
  EXPECT_EQ(principal.GetStatus(), KvlStatusCode::PrincipalNotFound);
  EXPECT_EQ(principal.GetResult(), nullptr);

  const std::string deviceToken = SignIn();
  principal = facade_.GetPrincipal();
  ASSERT_EQ(principal.GetStatus(), KvlStatusCode::Success);
  EXPECT_EQ(principal.GetResult()->identifier, kDeviceId);
  EXPECT_EQ(principal.GetResult()->deviceToken, deviceToken);
  EXPECT_EQ(principal.GetResult()->userId, testbed::DefaultIdentityUser().userId);
  EXPECT_EQ(principal.GetResult()->fourth, "");

  // A record without a device token is no principal: the store's status, four empty texts.
  std::string record;
  ASSERT_TRUE(
      internal::UserPrincipalStoredEntity("KVL_CREATOR_ID", 1, 1, "", "").Serialize(record));
  // Writes past the principal manager and over the record SignIn stored, since this is how a
  // record without a device token gets into the store here.
  ASSERT_EQ(KvlLibContext::GetInstance()->CreateStorageManager()->SaveUserProfile(record), 0);
  principal = facade_.GetPrincipal();
  EXPECT_EQ(principal.GetStatus(), KvlStatusCode::StorageParseError);
  ASSERT_NE(principal.GetResult(), nullptr);
  EXPECT_EQ(principal.GetResult()->deviceToken, "");
  EXPECT_EQ(principal.GetResult()->identifier, "");

  // Each call ends with its status line: Info for success, Error with the number otherwise.
  bool info = false, error = false;
  // The flags gather over the whole log, because the two expected lines come from different calls:
  // the 218 from the first GetPrincipal, the success from the one after SignIn. The token check
  // applies to the facade's lines at both levels.
  for (const auto& line : Lines("KvlAppLib")) {
    info |= line.level == internal::kLogLevelInfo && line.message == "GetPrincipal Status: Success";
    error |= line.level == internal::kLogLevelError && line.errorId == "218" &&
             line.message == "GetPrincipal Status: Data Not Found : Principal";
    EXPECT_EQ(line.message.find(deviceToken), std::string::npos) << line.message;
  }
  EXPECT_TRUE(info);
  EXPECT_TRUE(error);
}

TEST_F(KvlAppLibTest, AuthorizationResultMustComeBackToTheRedirectAddress) {
  Configure();
  const std::string deviceToken = LibraryDeviceToken();
  // Searches from the end because the scheme has a colon too. For an origin ending in ":8080" this
  // gives "8080", and the fourth row below then uses port 18080.
  const std::string port = Origin().substr(Origin().rfind(':') + 1);
  struct Case {
    std::string url;
    int32_t status;
  };
  // The origin is accepted with or without a slash before the query. It is refused when it appears
  // only inside another address's query, when the port differs, and when the host merely continues
  // after it, a case that a plain prefix comparison would let through. The last row has the right
  // address but no device token, which ends in 236 as well.
  const Case cases[] = {
      {Origin() + "/?device_token=" + deviceToken, 0},
      {Origin() + "?device_token=" + deviceToken, 0},
      {"https://elsewhere.example/?r=" + Origin() + "/?device_token=" + deviceToken, 236},
      {"https://127.0.0.1:1" + port + "/?device_token=" + deviceToken, 236},
      {Origin() + ".elsewhere.example/?device_token=" + deviceToken, 236},
      {Origin() + "/?workflow_completed=true", 236},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const internal::WorkflowResult result("pelk_auth_workflow", "i-1", "1",
                                          "EMBEDDED_BROWSER_AUTH_WORKFLOW", c.url);
    const auto answer = facade_.ProcessAuthorizationResult(result);
    EXPECT_EQ(static_cast<int32_t>(answer.GetStatus()), c.status);
    ASSERT_NE(answer.GetResult(), nullptr);
    EXPECT_EQ(answer.GetResult()->text, "");
    // A refused result must leave the store empty, not just report 236.
    EXPECT_EQ(StoredPrincipalStatus(), c.status == 0 ? 0 : 6);
    // Clears the principal an accepted row stored; otherwise the refused rows after it would read
    // 0 in place of 6.
    KvlLibFactory::CreateUserPrincipalManager()->RemoveUserPrincipal();
  }
}

TEST_F(KvlAppLibTest, AStoredAuthorizationResultSignsTheUserIn) {
  Configure();
  // The sign-in page asks for a device token for the identifier the library uses.
  const std::string deviceToken = identity_->IssueDeviceToken(
      testbed::DefaultIdentityUser().userId, testbed::kInstallerClient.id,
      KvlLibFactory::GetIdentifierForQISInteraction(KvlLibContext::GetInstance(), false));
  const internal::WorkflowResult result("pelk_auth_workflow", "i-1", "1",
                                        "EMBEDDED_BROWSER_AUTH_WORKFLOW",
                                        Origin() + "/?device_token=" + deviceToken);
  ASSERT_EQ(facade_.ProcessAuthorizationResult(result).GetStatus(), KvlStatusCode::Success);
  const auto principal = facade_.GetPrincipal();
  ASSERT_EQ(principal.GetStatus(), KvlStatusCode::Success);
  EXPECT_EQ(principal.GetResult()->deviceToken, deviceToken);
  // Accepting the result also records the operating system user next to the principal, in user
  // storage.
  EXPECT_EQ(OsUserItem(), KvlLibContext::GetInstance()->GetOsUserId());
  // The stored device token signs the user in.
  const auto profile = facade_.GetLatestKvlProfile(nullptr, 1, 1);
  // The same kind of request ends in 255 when nobody is stored, so the success here rests on the
  // principal that the authorisation result left behind.
  EXPECT_EQ(profile.GetStatus(), KvlStatusCode::Success);
  EXPECT_EQ(profile.GetResult()->responseType, internal::RESPONSE_SIGNIN);
}

TEST_F(KvlAppLibTest, AnEmptyRedirectAddressAcceptsAnyResultWithADeviceToken) {
  // An empty address in the configuration falls back to the deployment's, so both have to be empty
  // for the library to hold none. The settings are changed before SetConfig, which is when the
  // configuration takes its address.
  internal::KvlDeploymentSettings settings = internal::GetKvlDeploymentSettings();
  settings.redirectUri = "";
  internal::SetKvlDeploymentSettings(settings);
  KvlAppLibConfig config = Config();
  config.redirectUri = "";
  ASSERT_EQ(facade_.SetConfig(config).GetStatus(), KvlStatusCode::Success);
  // Guards the premise: if an address had come from elsewhere, the result below would be judged
  // against it.
  ASSERT_EQ(KvlLibContext::GetInstance()->GetAppConfig()->GetRedirectUri(), "");
  const internal::WorkflowResult result(
      "pelk_auth_workflow", "i-1", "1", "EMBEDDED_BROWSER_AUTH_WORKFLOW",
      "https://anywhere.example/done?device_token=" + LibraryDeviceToken());
  EXPECT_EQ(facade_.ProcessAuthorizationResult(result).GetStatus(), KvlStatusCode::Success);
  EXPECT_EQ(StoredPrincipalStatus(), 0);
}

TEST_F(KvlAppLibTest, LatestProfileThroughTheLibrary) {
  Configure();
  // Sign-in asked for: the sign-in page the library builds.
  auto answer = facade_.GetLatestKvlProfile(
      std::make_unique<internal::WorkflowResult>("signin_user", "i", "1", "MOCKED_WORKFLOW", ""), 0,
      1);
  ASSERT_EQ(answer.GetStatus(), KvlStatusCode::Success);
  EXPECT_EQ(answer.GetResult()->responseType, internal::RESPONSE_PROVISIONAL);
  bool ok = false;
  // On this road the workflow travels as text inside the profile result, so it is parsed to learn
  // which page was built: the request named "signin_user", the answer is the library's own
  // authorisation workflow.
  const auto page =
      internal::WorkflowEntity::Parse(answer.GetResult()->profileResult->GetText(), ok);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->GetId(), "pelk_auth_workflow");

  // Nobody signed in, nothing asked: 255 as the fetcher answers it.
  answer = facade_.GetLatestKvlProfile(nullptr, 0, 1);
  // The status appears twice, as the call's own and inside the profile result, and both must
  // agree, as with the 13 given before configuring.
  EXPECT_EQ(static_cast<int32_t>(answer.GetStatus()), 255);
  EXPECT_EQ(answer.GetResult()->responseType, 9);
  EXPECT_EQ(answer.GetResult()->profileResult->GetStatus().value(), 255);

  // A type that asks for nothing.
  answer = facade_.GetLatestKvlProfile(nullptr, 0, 3);
  // Type 3 is outside 0 to 2, so no answer is produced and the call ends in 503, still with a
  // result of response type 9.
  EXPECT_EQ(answer.GetStatus(), KvlStatusCode::GenericFailure);
  EXPECT_EQ(answer.GetResult()->responseType, 9);
  EXPECT_EQ(server_.RequestsTo(testbed::kWorkflowErrorNotificationPath).size(), 0u);
}

TEST_F(KvlAppLibTest, ProxyStorageStatuses) {
  // The keychain's own failures, through the storage tables.
  kc::ForceNextStatusForTesting("Create", kc::kNoSpace, 1);
  // Only one "Create" is forced to fail, so the same call further down succeeds. The library is
  // not configured in this test, as the proxy operations do not need it.
  EXPECT_EQ(facade_.SetProxyCredentials("u", "p", true), KvlStatusCode::StorageInsufficientSize);
  // Drops the process's copy so that the read has to go to the keychain, where the failed creation
  // left nothing.
  internal::StorageManager::ClearCachedProxyCredentials();
  auto read = facade_.GetProxyCredentials();
  EXPECT_EQ(read.GetStatus(), KvlStatusCode::StorageDataNotFound);
  EXPECT_EQ(read.GetResult(), nullptr);

  ASSERT_EQ(facade_.SetProxyCredentials("u", "p", true), KvlStatusCode::Success);
  // Kept in the keychain, not only in the process.
  internal::StorageManager::ClearCachedProxyCredentials();
  read = facade_.GetProxyCredentials();
  ASSERT_EQ(read.GetStatus(), KvlStatusCode::Success);
  EXPECT_EQ(read.GetResult()->userName, "u");
  EXPECT_EQ(read.GetResult()->password, "p");
}

// The same with the utility helper's double installed where the library looks for it.
class KvlAppLibHelperTest : public KvlAppLibTest {
 protected:
  // The installed identity services are removed before the base fixture takes its own parts down,
  // and helper_ itself is destroyed only after TearDown has returned.
  void TearDown() override {
    internal::InstallKvluIdentityServices(nullptr);
    KvlAppLibTest::TearDown();
  }
  // Built from keychain_, which as a base class member is constructed earlier and destroyed later,
  // so the directories outlast the helper. The root is the one that also holds the machine-id
  // file.
  internal::testing::ScopedKvluHelper helper_{keychain_.temp() / "root", keychain_.temp().path()};
};

TEST_F(KvlAppLibHelperTest, TheHelperGetsTheIdentityAndTheSavedProxyCredentials) {
  Configure();
  const std::string deviceToken = identity_->IssueDeviceToken(
      testbed::DefaultIdentityUser().userId, testbed::kInstallerClient.id,
      KvlLibFactory::GetIdentifierForQISInteraction(KvlLibContext::GetInstance(), false));
  const internal::WorkflowResult result("pelk_auth_workflow", "i-1", "1",
                                        "EMBEDDED_BROWSER_AUTH_WORKFLOW",
                                        Origin() + "/?device_token=" + deviceToken);
  ASSERT_EQ(facade_.ProcessAuthorizationResult(result).GetStatus(), KvlStatusCode::Success);
  // Waits for the helper's record before looking at its arguments. Demanding exactly one also
  // shows that the sign-in did not call the helper twice.
  auto records = helper_.WaitForRecords(1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0]["argv"].toStyledString().find("--updateidentity"), std::string::npos)
      << records[0].toStyledString();
  // The hand-over keeps the device token in memory, which the authenticated profile needs.
  EXPECT_EQ(internal::InMemoryStorage::GetInstance()->GetPrincipal(), deviceToken);
  // Type 0 asks for the authenticated profile, unlike the type 1 requests in the tests above, so
  // it depends on the in-memory token just checked.
  const auto profile = facade_.GetLatestKvlProfile(nullptr, 1, 0);
  EXPECT_EQ(profile.GetStatus(), KvlStatusCode::Success);
  EXPECT_EQ(profile.GetResult()->responseType, internal::RESPONSE_SIGNIN);

  // Proxy credentials saved on disk go to the helper too.
  ASSERT_EQ(facade_.SetProxyCredentials("u", "p", true), KvlStatusCode::Success);
  // The count includes the identity record from the sign-in, so the proxy hand-over is the second
  // one, at index 1.
  records = helper_.WaitForRecords(2);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[1]["argv"].toStyledString().find("--proxycredentials"), std::string::npos)
      << records[1].toStyledString();
}

}  // namespace
}  // namespace talvo::kvl
