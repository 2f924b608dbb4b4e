/*
 * Drives UserProfile end to end against local doubles of the identity, delegation and download
 * services. Signing in runs in a fixed order: the environment's configuration is applied, a
 * sign-in page address is asked for, the page yields a device token, and storing that token leads
 * to the user's profile and then the organisations. The fixture points the deployment settings at
 * the doubles' origin before the profile exists. Results are read back from the profile's public
 * fields, the requests the server recorded, the captured log and the recorded analytics calls.
 */
#include "signin/controller/user_profile.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "analytics_wrappers/ingest_wrapper.h"
#include "analytics_wrappers/testing/recording_analytics.h"
#include "api/testing/fake_application_context.h"
#include "nelvoutils/http_connector.h"
#include "nelvoutils/url_utils.h"
#include "platform/machine_names.h"
#include "platform/timing.h"
#include "signin/controller/kvl_controller.h"
#include "signin/controller/kvl_wrapper.h"
#include "signin/foundation/json_text.h"
#include "signin/foundation/kvl_deployment_settings.h"
#include "signin/identity/testing/stored_principal_support.h"
#include "signin/transport/device_identifier.h"
#include "signin/transport/in_memory_storage.h"
#include "testbed/server/curl_fetch.h"
#include "testbed/server/test_certificates.h"
#include "testbed/services/delegation_service.h"
#include "testbed/services/package_services.h"
#include "testbed/services/signin_page_driver.h"
#include "testbed/support/log_capture.h"

namespace {

using talvo::kvlcontroller::KvlController;
namespace in = talvo::kvl::internal;

// A parse failure is recorded with the offending text but does not stop the test; the caller then
// compares against whatever root holds.
Json::Value Parsed(const std::string& text) {
  Json::Value root;
  EXPECT_TRUE(in::ParseJsonText(text, root)) << text;
  return root;
}

// The run's profile as the context owns it, against the identity and workflow
// doubles: the deployment's installer rows name the testbed's clients and the
// doubles' origin, the run's configuration the test environment.
class UserProfileTest : public in::testing::StoredPrincipalFixture {
 protected:
  // The base fixture goes first because Origin() and the keychain's temporary folder are used
  // below. The settings are stored before the profile is made.
  void SetUp() override {
    StoredPrincipalFixture::SetUp();
    // A value inherited from the shell that runs the tests must not reach them.
    unsetenv("KVL_ENVIRONMENT");
    // The process id keeps two runs of this binary on one machine from sharing machine-wide names;
    // TearDown puts the empty prefix back.
    platform::SetMachineWidePrefixForTesting("user-profile-" + std::to_string(getpid()) + "-");
    testsupport::WriteFile(keychain_.temp() / "root/etc/machine-id",
                           "4f1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e\n");
    // The resets follow the writing of the machine-id file, so nothing remembered from an earlier
    // test outlives the new file.
    in::ResetDeviceIdentifiers();
    in::InMemoryStorage::GetInstance()->Reset();
    KvlController::ForgetRememberedAnswersForTesting();
    // Read, change, write back: rows not named here keep the values they had.
    in::KvlDeploymentSettings settings = in::GetKvlDeploymentSettings();
    settings.qisHostStage = Origin();
    settings.workflowServiceHostStage = Origin();
    settings.installerClientSecretStage = testbed::kInstallerClient.secret;
    settings.installerWebClientSecretStage = testbed::kWebClient.secret;
    // The test environment has secrets of its own but takes its hosts from the stage rows, so the
    // tests, which run as "TEST", need both groups filled.
    settings.installerClientSecretTest = testbed::kInstallerTestClient.secret;
    settings.installerWebClientSecretTest = testbed::kWebTestClient.secret;
    settings.installerClientSecretProduction = testbed::kInstallerClient.secret;
    settings.installerWebClientSecretProduction = testbed::kWebClient.secret;
    settings.delegatedHostStage = Origin();
    settings.downloadNetworkHostStage = Origin();
    in::SetKvlDeploymentSettings(settings);
    coretest::InstallRecordingAnalytics(record_);
    context_.config.setValue("interceptOrigin", Origin());
    context_.config.setEnvironment("TEST");
    context_.locale = "de_DE";
    auto profile = std::make_unique<UserProfile>();
    // The raw pointer is taken before the move, which leaves the local unique_ptr empty. The
    // context is the owner from then on.
    profile_ = profile.get();
    context_.userProfile = std::move(profile);
  }
  void TearDown() override {
    // The profile goes while the analytics instance and the base fixture still exist. profile_
    // dangles after this line.
    context_.userProfile.reset();
    IngestWrapper::destroyInstance();
    in::ResetDeviceIdentifiers();
    platform::SetMachineWidePrefixForTesting("");
    StoredPrincipalFixture::TearDown();
  }

  // Signed in through the sign-in page as the page driver's user.
  void SignIn() {
    profile_->initSignInConfig("TEST");
    // A failing ASSERT returns from this helper alone; the failure is recorded and the calling
    // test goes on with its next line.
    ASSERT_TRUE(profile_->isKvlInitialized());
    std::string error;
    // Asking for the page address is also what readies the library for a token: without it,
    // storing one ends in "workflowResult-empty".
    const std::string url = profile_->getPELKUrl(error);
    ASSERT_FALSE(url.empty()) << error;
    const testbed::SignInPageResult driven = testbed::DriveSignInPage(url);
    ASSERT_FALSE(driven.device_token.empty()) << driven.failure;
    // The token is handed over through the public field, which the store call below reads instead
    // of taking an argument.
    profile_->deviceToken = driven.device_token;
    const UserProfileResult stored = profile_->storeDeviceTokenAndGetUserProfile();
    ASSERT_EQ(stored.code, 0) << stored.message;
    EXPECT_EQ(stored.message, "");
  }
  std::vector<std::string> Events() const {
    // Matches by the start of the recorded call, so other analytics calls, such as setup, do not
    // disturb exact comparisons of the sent events.
    return record_->callsStartingWith("IngestWrapper::send");
  }
  size_t OrganisationRequests() const {
    return server_.RequestsTo(testbed::kQisOrganizationsPath).size();
  }

  // Shared with the installed analytics double, so the test can read and clear the calls while the
  // double goes on recording.
  std::shared_ptr<coretest::CallRecord> record_ = std::make_shared<coretest::CallRecord>();
  coretest::FakeApplicationContext context_;
  // Not owned: context_.userProfile holds the object, from SetUp to TearDown.
  UserProfile* profile_ = nullptr;
  testsupport::LogCapture log_;
};

// Applies the configuration for several environment names and compares the resulting ids, secrets,
// hosts and scopes. Distinct values per setting make a row picked wrongly visible.
TEST_F(UserProfileTest, TheConfigurationRowByTheExactEnvironment) {
  in::KvlDeploymentSettings settings = in::GetKvlDeploymentSettings();
  settings.qisHostStage = "https://qis-stage.test";
  settings.qisHostProduction = "https://qis.test";
  settings.delegatedHostStage = "https://delegated-stage.test";
  settings.delegatedHostProduction = "https://delegated.test";
  settings.installerClientSecretStage = "stage-secret";
  settings.installerWebClientSecretStage = "stage-web-secret";
  settings.installerClientSecretTest = "test-secret";
  settings.installerWebClientSecretTest = "test-web-secret";
  settings.installerClientSecretProduction = "production-secret";
  settings.installerWebClientSecretProduction = "production-web-secret";
  in::SetKvlDeploymentSettings(settings);
  struct Row {
    const char* clientId;
    const char* webClientId;
    const char* secret;
    const char* webSecret;
    const char* qisHost;
    const char* delegatedHost;
  };
  const Row stage{"VandryInstaller_v1_0",   "VandryInstallerWeb_v1_0",
                  "stage-secret",           "stage-web-secret",
                  "https://qis-stage.test", "https://delegated-stage.test"};
  // The mixed row: client ids and secrets of its own, with the stage hosts.
  const Row test{"VandryInstaller_test", "VandryInstallerWeb_test", "test-secret",
                 "test-web-secret",      "https://qis-stage.test",  "https://delegated-stage.test"};
  const Row production{"VandryInstaller_v1_0", "VandryInstallerWeb_v1_0",
                       "production-secret",    "production-web-secret",
                       "https://qis.test",     "https://delegated.test"};
  // Names are matched case-sensitively and whatever is not listed falls to production: "STG" gives
  // the stage row, while "stg", "Test" and the empty name give the production one.
  const std::pair<const char*, Row> cases[] = {
      {"STG", stage},     {"STAGE", stage}, {"TEST", test},      {"stg", production},
      {"QE", production}, {"", production}, {"Test", production}};
  const std::string scope =
      "vmtltn,EjkykPB,vandry,morvane_sdk,read_organizations,ziz.vde_private,"
      "additional_info.account_type";
  for (const auto& [environment, row] : cases) {
    SCOPED_TRACE(environment);
    // A new profile per case, so a field the call failed to set cannot pass with the previous
    // case's value.
    UserProfile profile;
    profile.applySignInConfig(environment);
    EXPECT_EQ(profile.clientId, row.clientId);
    EXPECT_EQ(profile.webClientId, row.webClientId);
    EXPECT_EQ(profile.clientSecret, row.secret);
    EXPECT_EQ(profile.webClientSecret, row.webSecret);
    EXPECT_EQ(profile.qisHost, row.qisHost);
    EXPECT_EQ(profile.delegatedHost, row.delegatedHost);
    EXPECT_EQ(profile.scope, scope);
    // The web client's scope is the common one with the exchange permission put in front.
    EXPECT_EQ(profile.webScope, "allow_ac_dt_exchange," + scope);
  }
}

// Follows one complete sign-in and checks the fields before, during and after it.
TEST_F(UserProfileTest, ASignInFromThePageToTheUsersFields) {
  // The "&" and "=" would split the query if copied raw; the expected address below carries them
  // as %26 and %3D.
  context_.config.setValue("contextID", "ctx-7&x=1");
  profile_->initSignInConfig("TEST");
  EXPECT_TRUE(profile_->isKvlInitialized());
  EXPECT_FALSE(profile_->checkIfUserLoggedIn());
  EXPECT_EQ(profile_->getBearerToken(), "");  // nobody signed in

  std::string error;
  const std::string url = profile_->getPELKUrl(error);
  EXPECT_EQ(url, profile_->pelkUrl);
  // These parameters must close the address in this order. The state is a JSON object in
  // percent-encoded form.
  const std::string tail =
      "&state=%7B%22ac%22%3A%22ZIVaduridev%22%2C%22av%22%3A%222.6.0.44%22%7D"
      "&force_marketing_permission=true&ctx_id=ctx-7%26x%3D1";
  // Guards the subtraction below: with a shorter url the unsigned difference would wrap around and
  // substr would throw.
  ASSERT_GT(url.size(), tail.size());
  EXPECT_EQ(url.substr(url.size() - tail.size()), tail) << url;
  // rfind with position 0 can match at the start alone, which makes this a prefix test.
  EXPECT_EQ(url.rfind(Origin() + "/qis/authorize/v1?", 0), 0u) << url;

  const testbed::SignInPageResult driven = testbed::DriveSignInPage(url);
  ASSERT_FALSE(driven.device_token.empty()) << driven.failure;
  profile_->deviceToken = driven.device_token;
  const UserProfileResult result = profile_->storeDeviceTokenAndGetUserProfile();
  ASSERT_EQ(result.code, 0) << result.message;
  EXPECT_EQ(result.message, "");
  const testbed::IdentityUser user = testbed::DefaultIdentityUser();
  EXPECT_EQ(profile_->userId, user.userId);
  // The guid is the user id up to its last "@"; UserIdsAndTheirGuids covers the edge cases.
  EXPECT_EQ(profile_->userGuid, "5D1E7C3A9B2F4E6A8C0B1D3E");
  EXPECT_EQ(profile_->email, *user.email);
  EXPECT_EQ(profile_->countryCode, *user.countryCode);
  EXPECT_EQ(profile_->accountType, *user.account_type);
  EXPECT_EQ(profile_->authId, *user.authId);
  EXPECT_TRUE(identity_->IsLiveAccessToken(profile_->accessToken));
  EXPECT_EQ(profile_->getBearerToken(), "Bearer " + profile_->accessToken);
  // The ids from the organisations answer, joined by commas; the same ids are also written into
  // the profile's JSON, checked below.
  EXPECT_EQ(profile_->orgIdList, "org-a,org-b");
  EXPECT_EQ(profile_->serviceLevel, "CS_LVL_1");
  EXPECT_EQ(profile_->serviceCode, "vandry_suite");
  EXPECT_TRUE(profile_->isType1Account());
  const Json::Value stored = Parsed(profile_->profileJson);
  EXPECT_EQ(stored["kepAppendedOrgIds"], Parsed(R"(["org-a","org-b"])"));
  // The profile's JSON has to stay on one line, with no line break left at its end either.
  EXPECT_EQ(profile_->profileJson.find('\n'), std::string::npos);
  EXPECT_EQ(OrganisationRequests(), 1u);

  // Asks about a user whose profile is already read, so the count of organisations requests below
  // must stay at 1.
  EXPECT_TRUE(profile_->checkIfUserLoggedIn());
  EXPECT_EQ(OrganisationRequests(), 1u);  // once per run
  EXPECT_FALSE(profile_->getDeviceId().empty());
}

// The profile refresh after the elevated install hands the same token over
// again: the library holds it, so it is not stored again (no sign-in of the
// library is waiting for it, and nothing would answer the wait) and the
// profile is read afresh.
TEST_F(UserProfileTest, TheHeldDeviceTokenHandedOverAgainRefreshesTheProfile) {
  SignIn();
  // Baseline for the comparison at the end, since the first sign-in has made token requests
  // already.
  const size_t tokenRequests = server_.RequestsTo(testbed::kQisTokenPath).size();
  // Emptied so that the id found afterwards can come from nothing but a new read of the profile.
  profile_->userId.clear();
  // Drops the first sign-in's lines; the message looked for below must stem from the second
  // hand-over.
  log_.clear();
  const UserProfileResult stored = profile_->storeDeviceTokenAndGetUserProfile();
  EXPECT_EQ(stored.code, 0) << stored.message;
  EXPECT_EQ(stored.message, "");
  EXPECT_EQ(profile_->userId, testbed::DefaultIdentityUser().userId);
  EXPECT_TRUE(identity_->IsLiveAccessToken(profile_->accessToken));
  // More token requests than before show that the profile was fetched again rather than answered
  // from memory. The exact number is left open.
  EXPECT_GT(server_.RequestsTo(testbed::kQisTokenPath).size(), tokenRequests);
  EXPECT_TRUE(testsupport::LogCapture::contains(
      "Inside storeDeviceToken the device token is held already"));
}

TEST_F(UserProfileTest, FailuresOfTheSignInSteps) {
  profile_->initSignInConfig("TEST");
  ASSERT_TRUE(profile_->isKvlInitialized());
  // No token: the library is not asked.
  log_.clear();
  UserProfileResult stored = profile_->storeDeviceTokenAndGetUserProfile();
  EXPECT_EQ(stored.code, -1);
  EXPECT_EQ(stored.message, "deviceToken-empty");
  // The wrapper writes its log lines under this component, so the absence of such lines stands for
  // the call not having reached it.
  for (const auto& line : testsupport::LogCapture::snapshot())
    EXPECT_NE(line.subComponent, "KVLWrapper") << line.message;
  // No sign-in page was asked for.
  profile_->deviceToken = "token";
  stored = profile_->storeDeviceTokenAndGetUserProfile();
  // The token is no longer empty, so the first check passes and the next one fails: no getPELKUrl
  // call has come before, hence no workflow result to give the token to.
  EXPECT_EQ(stored.code, -1);
  EXPECT_EQ(stored.message, "storeDeviceToken-failed : workflowResult-empty");
}

// The device token is stored but the user's token answer fails.
TEST_F(UserProfileTest, AProfileThatCannotBeReadIsNoSignIn) {
  profile_->initSignInConfig("TEST");
  ASSERT_TRUE(profile_->isKvlInitialized());
  std::string error;
  const testbed::SignInPageResult driven = testbed::DriveSignInPage(profile_->getPELKUrl(error));
  ASSERT_FALSE(driven.device_token.empty()) << driven.failure;
  profile_->deviceToken = driven.device_token;
  // The failure is tied to the refresh_token grant. The message checked below names the profile
  // step, which shows that storing the token went through first.
  identity_->Script(testbed::kQisTokenPath,
                    {.status = 500, .body = "{}", .times = 0, .grant_type = "refresh_token"});
  const UserProfileResult stored = profile_->storeDeviceTokenAndGetUserProfile();
  EXPECT_EQ(stored.code, -1);
  // Pins the step that failed but not the detail after the colon.
  EXPECT_EQ(stored.message.rfind("getQISUserProfile-failed : ", 0), 0u) << stored.message;
  EXPECT_EQ(profile_->userId, "");
  // Holding a device token is not enough to count as logged in: the user id stayed empty.
  EXPECT_FALSE(profile_->checkIfUserLoggedIn());
}

// The guid is what precedes the last "@": "a@b@c" gives "a@b" and "@x" gives an empty guid. An id
// without "@" is its own guid.
TEST_F(UserProfileTest, UserIdsAndTheirGuids) {
  const std::pair<const char*, const char*> cases[] = {
      {"a@b@c", "a@b"}, {"@x", ""}, {"abc", "abc"}, {"a@b", "a"}, {"", ""}};
  for (const auto& [id, guid] : cases) {
    SCOPED_TRACE(id);
    Json::Value profile;
    profile["userId"] = id;
    // A profile that already lists organisations needs no request for them, which the count of 0
    // at the end confirms.
    profile["kepAppendedOrgIds"].append("org");
    profile_->parseUserProfile(Json::FastWriter().write(profile));
    EXPECT_EQ(profile_->userId, id);
    EXPECT_EQ(profile_->userGuid, guid);
  }
  EXPECT_EQ(OrganisationRequests(), 0u);
}

// A profile with its organisations is taken over without completing it, and text that is no JSON
// object leaves the parsed fields alone.
TEST_F(UserProfileTest, AProfileCarryingItsOrganisationsOrNoJson) {
  profile_->applySignInConfig("TEST");
  profile_->orgIdList = "kept";
  profile_->serviceLevel = "level";
  // The service level "new" is there to be ignored: with kepAppendedOrgIds present, the level and
  // the id list keep the values set above.
  const std::string text =
      R"({"userId":"u@x","kepAppendedOrgIds":["o1"],"serviceAccounts":[{"serviceLevel":"new"}]})";
  profile_->parseUserProfile(text);
  EXPECT_EQ(profile_->profileJson, text);  // as received
  EXPECT_EQ(profile_->userId, "u@x");
  EXPECT_EQ(profile_->orgIdList, "kept");
  EXPECT_EQ(profile_->serviceLevel, "level");
  // "[1,2]" and the quoted text are valid JSON but not objects, and are treated like text that
  // does not parse: kept as the raw profile, with userId still that of the last good one.
  for (const std::string bad : {"not json", "[1,2]", "\"text\""}) {
    SCOPED_TRACE(bad);
    profile_->parseUserProfile(bad);
    EXPECT_EQ(profile_->profileJson, bad);
    EXPECT_EQ(profile_->userId, "u@x");
  }
  // Empty text is dropped before anything is stored, so the raw profile is still the last entry of
  // the loop above.
  profile_->parseUserProfile("");
  EXPECT_EQ(profile_->profileJson, "\"text\"");
  EXPECT_EQ(OrganisationRequests(), 0u);
}

// Runs several successful answers of the organisations service through parseUserProfile and
// compares the id list with the ids written into the profile's JSON.
TEST_F(UserProfileTest, OrganisationsAnswers) {
  struct Case {
    const char* name;
    std::string body;
    std::string ids;
  };
  // An array entry without "orgRef" adds nothing, so three entries give "a,b". An ident that is a
  // number adds an empty id, so 7 and "b" give ",b". A lone object counts as one entry, while an
  // array wrapped in an object yields none.
  const Case cases[] = {
      {"a top-level array", R"([{"orgRef":{"ident":"a"}},{"orgRef":{"ident":"b"}},{"x":1}])",
       "a,b"},
      {"one object", R"({"orgRef":{"ident":"solo"}})", "solo"},
      {"a wrapped array", R"({"orgs":[{"orgRef":{"ident":"a"}}]})", ""},
      {"an ident that is no text", R"([{"orgRef":{"ident":7}},{"orgRef":{"ident":"b"}}])", ",b"},
      {"no JSON", "orgs", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // orgsFetched stays set once an answer has arrived, so a reused profile would not send the
    // next case's request.
    UserProfile profile;
    profile.applySignInConfig("TEST");
    identity_->Script(testbed::kQisOrganizationsPath, {.status = 200, .body = c.body});
    profile.parseUserProfile(R"({"userId":"u@x","access_token":"at"})");
    // The status decides, not the content: an answer of 200 counts as fetched even when its body
    // is no JSON.
    EXPECT_TRUE(profile.orgsFetched);
    EXPECT_EQ(profile.orgIdList, c.ids);
    // Made an array from the start: a default Json::Value is null and would not equal the empty
    // array expected when no id was found.
    Json::Value expected(Json::arrayValue);
    for (const std::string& id : profile.orgIds)
      expected.append(id);
    EXPECT_EQ(Parsed(profile.profileJson)["kepAppendedOrgIds"], expected);
  }
}

// Covers the retry after a failure, the form of the request and the hiding of the access token in
// the log.
TEST_F(UserProfileTest, TheOrganisationsRequest) {
  profile_->applySignInConfig("TEST");
  // Characters that need escaping come first, followed by a plain tail that looks the same raw and
  // encoded; the log check below searches for that tail.
  const std::string token = "at+/=secret-9b1";
  const std::string profile = R"({"userId":"u@x","access_token":")" + token + R"("})";
  // A failed request is tried again with the next profile.
  identity_->Script(testbed::kQisOrganizationsPath, {.status = 500, .body = "{}"});
  // The status 500 leaves orgsFetched unset, which is what lets the next profile ask again.
  profile_->parseUserProfile(profile);
  EXPECT_FALSE(profile_->orgsFetched);
  EXPECT_EQ(profile_->orgIdList, "");
  identity_->Script(testbed::kQisOrganizationsPath,
                    {.status = 200, .body = R"([{"orgRef":{"ident":"a"}}])"});
  profile_->parseUserProfile(profile);
  EXPECT_TRUE(profile_->orgsFetched);
  EXPECT_EQ(profile_->orgIdList, "a");
  // The third profile finds the organisations fetched and sends nothing: one failed and one
  // successful request make the 2 counted below.
  profile_->parseUserProfile(profile);
  const auto requests = server_.RequestsTo(testbed::kQisOrganizationsPath);
  ASSERT_EQ(requests.size(), 2u);
  for (const testbed::RecordedRequest& request : requests) {
    EXPECT_EQ(request.method, "GET");
    // The token "at+/=" becomes "at%2B%2F%3D"; a raw "+" could be read as a space by the receiver.
    EXPECT_EQ(request.query, "client_id=VandryInstaller_v1_0&bearer_token=at%2B%2F%3Dsecret-9b1");
    EXPECT_EQ(request.header("X-QIS-ClientId"), "VandryInstaller_v1_0");
    EXPECT_EQ(request.body, "");
    // Not even a length of 0 may be announced for the missing body.
    EXPECT_FALSE(request.has_header("Content-Length"));
  }
  // Looks for at least one redacted address. Without it, the search for the token would also pass
  // if the request had never been logged.
  bool redacted = false;
  for (const std::string& line : testsupport::LogCapture::messages()) {
    EXPECT_EQ(line.find("secret-9b1"), std::string::npos) << line;
    redacted = redacted || line.find("bearer_token=<redacted>") != std::string::npos;
  }
  EXPECT_TRUE(redacted);
}

// Letter case is ignored but the whole text must match: a space before or after "type1" or one
// more letter makes it another type.
TEST_F(UserProfileTest, Type1Accounts) {
  const std::pair<const char*, bool> cases[] = {
      {"TYPE1", true},   {"Type1", true},   {"type1", true}, {"type1x", false},
      {" type1", false}, {"type1 ", false}, {"", false}};
  for (const auto& [type, expected] : cases) {
    profile_->accountType = type;
    EXPECT_EQ(profile_->isType1Account(), expected) << type;
  }
}

// Checks the query sent for the two browser addresses, where the context id goes, and the error
// logged for answers that cannot be used.
TEST_F(UserProfileTest, BrowserSignOnAddresses) {
  testbed::AddDelegationService(server_, identity_);
  profile_->applySignInConfig("TEST");
  // The "&" has to arrive as %26, or the locale would end early and "x" would become a parameter
  // of its own.
  context_.locale = "de_DE&x";
  std::string internal, external;
  ASSERT_TRUE(profile_->getWebSSOUrls(internal, external));
  EXPECT_EQ(internal.rfind(Origin(), 0), 0u) << internal;
  EXPECT_EQ(external.rfind(Origin(), 0), 0u) << external;
  EXPECT_EQ(external.find("ctx_id"), std::string::npos);
  const testbed::RecordedRequest asked = server_.RequestsTo(testbed::kDelegationUrlsPath).back();
  std::string redirect = Origin() + "/";
  // Encodes the string in place; the expected query below uses the changed value.
  StringUtils::URLEncode(redirect);
  // The commas of the scope are sent as they are, unlike the reserved characters of the redirect
  // address and the locale.
  EXPECT_EQ(asked.query, "client_id=VandryInstallerWeb_test&redirect_uri=" + redirect +
                             "&scope=allow_ac_dt_exchange," + profile_->scope +
                             "&locale=de_DE%26x");

  // With a context id configured, the external address ends in it and the internal one must stay
  // without it.
  context_.config.setValue("contextID", "ctx-7&x=1");
  ASSERT_TRUE(profile_->getWebSSOUrls(internal, external));
  EXPECT_EQ(internal.find("ctx_id"), std::string::npos);
  const std::string tail = "&ctx_id=ctx-7%26x%3D1";
  EXPECT_EQ(external.substr(external.size() - tail.size()), tail);

  struct Case {
    const char* name;
    testbed::ScriptedAnswer answer;
    std::string logged;  // the error line
  };
  // Both addresses are required: an answer with the internal one alone is refused. An empty root
  // array parses as JSON, yet is logged like text that does not.
  const Case cases[] = {
      {"only the internal page",
       {.status = 200, .body = R"({"internal_url":"https://in.test/"})"},
       "webSSO urls empty"},
      {"no JSON", {.status = 200, .body = "pages"}, "Unable to parse webSSO url response"},
      {"a root array", {.status = 200, .body = "[]"}, "Unable to parse webSSO url response"},
      {"a failure", {.status = 500, .body = "{}"}, "Failed to get webSSO urls"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Registering the path again takes the place of the delegation service's own answer from here
    // on.
    server_.AddRoute("GET", testbed::kDelegationUrlsPath,
                     {.status = *c.answer.status,
                      .body = testbed::Body::Text(c.answer.body),
                      .content_type = "application/json"});
    // Cleared per case, so the last error line read below belongs to this call and not to the
    // previous case.
    log_.clear();
    EXPECT_FALSE(profile_->getWebSSOUrls(internal, external));
    EXPECT_FALSE(testsupport::LogCapture::messagesAt(50).empty());
    EXPECT_EQ(testsupport::LogCapture::messagesAt(50).back(), c.logged);
  }
}

TEST_F(UserProfileTest, CodesExchangedForADeviceToken) {
  profile_->initSignInConfig("TEST");
  ASSERT_TRUE(profile_->isKvlInitialized());
  const std::string user = testbed::DefaultIdentityUser().userId;
  // The code holds "+", "/", "=" and "&", so the exchange succeeds only if it is encoded on its
  // way; a raw "&" would cut it short.
  const std::string code =
      identity_->IssueDelegatedCode(user, testbed::kWebTestClient.id, "c+o/d=e&1");
  ASSERT_TRUE(profile_->getDeviceTokenFromAuthCode(code));
  EXPECT_TRUE(identity_->IsLiveDeviceToken(profile_->deviceToken));
  const auto claims = testbed::DecodeDeviceTokenClaims(profile_->deviceToken);
  ASSERT_TRUE(claims.has_value());
  // The token is bound to the device: the id in its claims must be the one the profile reports.
  EXPECT_EQ(claims->device_id, profile_->getDeviceId());

  // The code is used up: refused.
  log_.clear();
  EXPECT_FALSE(profile_->getDeviceTokenFromAuthCode(code));
  EXPECT_TRUE(testsupport::LogCapture::contains(
      "Failed to get device token from authentication code with error code 400"));
  // An answer without a device token.
  identity_->Script(testbed::kQisTokenPath, {.status = 200, .body = "{}"});
  // True means that the answer was read, not that it held a token. The field is emptied, so the
  // token of the first exchange does not linger, and storing it would end in "deviceToken-empty".
  EXPECT_TRUE(profile_->getDeviceTokenFromAuthCode("any"));
  EXPECT_EQ(profile_->deviceToken, "");
  // Covers the refused and the empty exchange above: the client secret sent with the code must not
  // show up in the log.
  for (const std::string& line : testsupport::LogCapture::messages())
    EXPECT_EQ(line.find(testbed::kWebTestClient.secret), std::string::npos) << line;
}

// Signs in over the delegation service: the external address is opened in the browser, the
// internal one in the installer's window, and the resulting code is exchanged for a device token.
TEST_F(UserProfileTest, ASignInInTheUsersBrowser) {
  testbed::AddDelegationService(server_, identity_);
  // Set before the browser's visit, because a plain fetch cannot fill in a sign-in form.
  identity_->SetAutomaticUser(testbed::DefaultIdentityUser().userId);
  profile_->initSignInConfig("TEST");
  ASSERT_TRUE(profile_->isKvlInitialized());
  std::string error;
  // The address itself is not visited here, but asking for it sets up the workflow that later
  // receives the device token.
  ASSERT_FALSE(profile_->getPELKUrl(error).empty()) << error;
  std::string internal, external;
  ASSERT_TRUE(profile_->getWebSSOUrls(internal, external));
  // The user's browser signs in; the installer's window then gets the code.
  const testbed::FetchResult browser =
      testbed::Fetch(external, {.ca_file = testbed::CaFile(), .follow_redirects = true});
  EXPECT_LT(browser.status, 400);
  // The window ends with a code rather than a device token, which is why the exchange below is
  // needed before anything can be stored.
  const testbed::SignInPageResult window = testbed::DriveSignInPage(internal);
  ASSERT_FALSE(window.code.empty()) << window.failure << " " << window.location;
  ASSERT_TRUE(profile_->getDeviceTokenFromAuthCode(window.code));
  const UserProfileResult stored = profile_->storeDeviceTokenAndGetUserProfile();
  EXPECT_EQ(stored.code, 0) << stored.message;
  EXPECT_EQ(stored.message, "");
  EXPECT_EQ(profile_->userId, testbed::DefaultIdentityUser().userId);
}

TEST_F(UserProfileTest, TheNetworkState) {
  profile_->initSignInConfig("TEST");
  ASSERT_TRUE(profile_->isKvlInitialized());
  // With false the state already known is returned and no check is made; with true, as in the loop
  // below, a request goes out.
  EXPECT_EQ(profile_->getNetworkState(false), 1);
  // The library's later proxy report does not change what was answered.
  KvlController& controller = *profile_->kvlWrapper->controllerForTesting();
  using talvo::kvlcontroller::ProfileApiResult;
  using talvo::kvlcontroller::TypedRequest;
  // Runs a profile request whose body contacts no service but feeds the controller a proxy
  // workflow, as if the library had reported one.
  const uint64_t id = controller.ExecuteRequest<ProfileApiResult, TypedRequest<ProfileApiResult>>(
      talvo::kvlcontroller::kRequestProfile, nullptr, nullptr, [&controller](uint64_t self) {
        controller.NotifyWorkflow(
            controller.GetRequestMap().FindRequest(self), controller.GetWorkflowCallback(),
            R"({"id":"PROXY_AUTH_REQUIRED_SYSTEM_PREF","type":"EMBEDDED_BROWSER_WORKFLOW"})");
      });
  // The notification is delivered while the request runs, so the state may be read only after the
  // run has ended.
  controller.GetRequestMap().FindRequest(id)->WaitForLastRun();
  // The wrapper has moved on to 2 while the profile still answers 1: the two states are held
  // apart.
  EXPECT_EQ(profile_->kvlWrapper->getNetorkCheckState(), 2);
  EXPECT_EQ(profile_->getNetworkState(false), 1);
  EXPECT_EQ(Events(), std::vector<std::string>{});

  // The common start of the recorded event; a case's properties follow the opening brace and bring
  // the closing one.
  const std::string event = "IngestWrapper::sendEvent(,Network Error,debug,log,error){";
  struct Case {
    const char* name;
    int status;
    testbed::Faults faults;
    int32_t state;
    std::string properties;
  };
  // Success carries no error code. A failed status is reported as itself, 404, and a timeout as 2;
  // both give state 3.
  const Case cases[] = {
      {"reachable",
       200,
       {},
       1,
       "event.workflow=Debug;vdq.event_code=VDQ_NETWORK_CHECK;vdq.event_type=CDN_SERVER_SUCCESS}"},
      {"not found",
       404,
       {},
       3,
       "event.error_code=404;event.workflow=Debug;vdq.event_code=VDQ_NETWORK_CHECK;"
       "vdq.event_type=CDN_SERVER_ERROR}"},
      // The check's 10 s pass (2.5 s here) before the answer would come.
      {"a stall",
       200,
       {.delay_headers = std::chrono::seconds(600)},
       3,
       "event.error_code=2;event.workflow=Debug;vdq.event_code=VDQ_NETWORK_CHECK;"
       "vdq.event_type=CDN_SERVER_ERROR}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed for the exact comparison below, which expects a single event per check.
    record_->clearCalls();
    // Starts from the failed state, so the 1 of the reachable case must have been written by the
    // check itself.
    profile_->networkState = 3;
    // Called again per case to give the health check its new status and delay.
    testbed::AddDownloadNetwork(
        server_,
        {.packages = {}, .work_folder = "", .health_status = c.status, .health_faults = c.faults});
    EXPECT_EQ(profile_->getNetworkState(true), c.state);
    EXPECT_EQ(Events(), std::vector<std::string>{event + c.properties});
  }
  const auto checks = server_.RequestsTo(testbed::kHealthCheckPath);
  // Three cases, three requests: neither the 404 nor the stall is retried, and the calls with
  // false sent none. The indexing below relies on the count.
  ASSERT_EQ(checks.size(), 3u);
  EXPECT_EQ(checks[0].method, "HEAD");
  EXPECT_EQ(checks[0].header("User-Agent"), HTTPConnector::GetUserAgentString("VandryInstaller"));
}

}  // namespace
