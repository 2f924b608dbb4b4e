#include "signin/controller/kvl_wrapper.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "analytics/service_hosts.h"
#include "analytics/testing/analytics_test_fixture.h"
#include "analytics_wrappers/ingest_wrapper.h"
#include "analytics_wrappers/testing/recording_analytics.h"
#include "api/testing/fake_application_context.h"
#include "platform/machine_names.h"
#include "platform/timing.h"
#include "platform/timing_testing.h"
#include "signin/controller/kvl_controller.h"
#include "signin/controller/user_profile.h"
#include "signin/foundation/json_text.h"
#include "signin/identity/testing/stored_principal_support.h"
#include "signin/transport/device_identifier.h"
#include "signin/transport/in_memory_storage.h"
#include "testbed/services/signin_page_driver.h"
#include "testbed/support/log_capture.h"

namespace {

using namespace std::chrono_literals;
using talvo::kvlcontroller::KvlController;
namespace in = talvo::kvl::internal;

// The recorded ingest error event of the sign-in wrapper.
std::string ErrorEvent(const std::string& description, const std::string& value) {
  return "IngestWrapper::sendErrorEvent(,Boot Strap,error,705,kep," + description + ",0)" +
         "{event.value=" + value + "}";
}

std::string Page(const std::string& id, const std::string& type, const std::string& entryUrl,
                 const std::string& interceptUrl = "https://intercept.test/") {
  Json::Value page;
  page["id"] = id;
  page["type"] = type;
  page["instanceId"] = "instance-1";
  page["version"] = 1;
  if (!entryUrl.empty())
    page["entryUrl"] = entryUrl;
  page["interceptUrl"] = interceptUrl;
  return Json::FastWriter().write(page);
}

// The installer's sign-in wrapper as the run's profile owns it, over the real
// controller and library, against the identity and workflow doubles: the
// run's context is the recording one, its configuration naming the doubles'
// origin as the intercept origin, and the analytics wrappers record.
class KvlWrapperTest : public in::testing::StoredPrincipalFixture {
 protected:
  void SetUp() override {
    StoredPrincipalFixture::SetUp();
    unsetenv("KVL_ENVIRONMENT");
    platform::SetMachineWidePrefixForTesting("kvl-wrapper-" + std::to_string(getpid()) + "-");
    testsupport::WriteFile(keychain_.temp() / "root/etc/machine-id",
                           "4f1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e\n");
    in::ResetDeviceIdentifiers();
    in::InMemoryStorage::GetInstance()->Reset();
    KvlController::ForgetRememberedAnswersForTesting();
    coretest::InstallRecordingAnalytics(record_);
    context_.config.setValue("interceptOrigin", Origin());
    context_.locale = "de_DE";
    auto profile = std::make_unique<UserProfile>();
    wrapper_ = profile->kvlWrapper.get();
    context_.userProfile = std::move(profile);
  }
  void TearDown() override {
    context_.userProfile.reset();
    IngestWrapper::destroyInstance();
    in::ResetDeviceIdentifiers();
    platform::SetMachineWidePrefixForTesting("");
    StoredPrincipalFixture::TearDown();
  }

  void Initialize() {
    ASSERT_TRUE(wrapper_->initializeKvlWrapper(
        testbed::kInstallerClient.id, testbed::kInstallerClient.secret, in::testing::kScope));
  }
  // Initialises and waits for the library's first answer.
  void Ready() {
    Initialize();
    ASSERT_TRUE(wrapper_->waitForKVLReadyCB());
  }
  // The sign-in page the library hands out, and the device token the page
  // driver's user gets from it.
  std::string SignInPage() {
    std::string url, error;
    EXPECT_TRUE(wrapper_->_getPELKURL(url, error)) << error;
    return url;
  }
  std::string DeviceTokenFromPage() {
    const testbed::SignInPageResult driven = testbed::DriveSignInPage(SignInPage());
    EXPECT_FALSE(driven.device_token.empty()) << driven.failure << " " << driven.location;
    return driven.device_token;
  }

  // Signs the page driver's user in through the wrapper.
  void SignIn() {
    Ready();
    std::string error;
    ASSERT_TRUE(wrapper_->storeDeviceToken(DeviceTokenFromPage(), error)) << error;
  }
  // A request of the controller that hands `workflow` to the application's
  // workflow callback, as the library's own workflows come.
  void DeliverWorkflow(const std::string& workflow) {
    using talvo::kvlcontroller::ProfileApiResult;
    using talvo::kvlcontroller::TypedRequest;
    KvlController& controller = *wrapper_->controllerForTesting();
    const uint64_t id = controller.ExecuteRequest<ProfileApiResult, TypedRequest<ProfileApiResult>>(
        talvo::kvlcontroller::kRequestProfile, nullptr, nullptr,
        [&controller, workflow](uint64_t self) {
          controller.NotifyWorkflow(controller.GetRequestMap().FindRequest(self),
                                    controller.GetWorkflowCallback(), workflow);
        });
    controller.GetRequestMap().FindRequest(id)->WaitForLastRun();
  }
  // Waits (ten minutes at most) until `done`.
  template <class Done>
  static bool Eventually(Done done) {
    const auto end = std::chrono::steady_clock::now() + 600s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end)
        return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::vector<std::string> ErrorEvents() const {
    return record_->callsStartingWith("IngestWrapper::sendErrorEvent(");
  }

  std::shared_ptr<coretest::CallRecord> record_ = std::make_shared<coretest::CallRecord>();
  coretest::FakeApplicationContext context_;
  KVLWrapper* wrapper_ = nullptr;
  testsupport::LogCapture log_;
};

TEST_F(KvlWrapperTest, FromTheFirstProfileToTheSignedInUsersProfile) {
  Initialize();
  KvlController* controller = wrapper_->controllerForTesting();
  ASSERT_NE(controller, nullptr);
  // The library's first profile answer ends the wait, not its time-out.
  EXPECT_TRUE(wrapper_->waitForKVLReadyCB());
  EXPECT_TRUE(wrapper_->waitForKVLReadyCB());  // at once: the wait was used up
  EXPECT_EQ(wrapper_->getNetorkCheckState(), 1);
  EXPECT_FALSE(wrapper_->isDeviceTokenPresent());
  std::string guid = "unchanged";
  EXPECT_FALSE(wrapper_->getUserGuid(guid));

  const std::string url = SignInPage();
  EXPECT_EQ(url.rfind(Origin() + "/qis/authorize/v1?", 0), 0u) << url;
  const testbed::SignInPageResult driven = testbed::DriveSignInPage(url);
  ASSERT_FALSE(driven.device_token.empty()) << driven.failure;
  std::string error;
  ASSERT_TRUE(wrapper_->storeDeviceToken(driven.device_token, error)) << error;
  EXPECT_TRUE(wrapper_->isDeviceTokenPresent());
  std::string deviceId;
  EXPECT_TRUE(wrapper_->getQISDeviceID(deviceId));
  const auto claims = testbed::DecodeDeviceTokenClaims(driven.device_token);
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->device_id, deviceId);

  std::string profile;
  ASSERT_TRUE(wrapper_->getQISProfile(profile, error)) << error;
  Json::Value user;
  ASSERT_TRUE(in::ParseJsonText(profile, user));
  EXPECT_TRUE(identity_->IsLiveAccessToken(user["access_token"].asString()));
  EXPECT_EQ(user["userId"].asString(), testbed::DefaultIdentityUser().userId);
  EXPECT_EQ(user["email"].asString(), *testbed::DefaultIdentityUser().email);
  EXPECT_EQ(wrapper_->getNetorkCheckState(), 1);
  EXPECT_EQ(ErrorEvents(), std::vector<std::string>{});
  // The device token never reaches the installer's log.
  for (const std::string& line : testsupport::LogCapture::messages())
    EXPECT_EQ(line.find(driven.device_token), std::string::npos) << line;
}

}  // namespace

TEST_F(KvlWrapperTest, SignInPageDescriptions) {
  const std::string entry = "https://pages.test/signin";
  struct Case {
    const char* name;
    std::string text;
    bool ok;
    std::string url;    // afterwards; the url starts as "before"
    std::string error;  // errorText afterwards; starts empty
    std::string event;  // "" none, else its description and value
  };
  const std::string otherType = Page("pelk_auth_workflow", "EMBEDDED_BROWSER_WORKFLOW", entry);
  const std::string otherId = Page("adhoc", "EMBEDDED_BROWSER_AUTH_WORKFLOW", entry);
  const std::string noEntry = Page("pelk_auth_workflow", "EMBEDDED_BROWSER_AUTH_WORKFLOW", "");
  const std::string numberEntry =
      R"({"id":"pelk_auth_workflow","type":"EMBEDDED_BROWSER_AUTH_WORKFLOW","entryUrl":7})";
  const Case cases[] = {
      {"the sign-in page", Page("pelk_auth_workflow", "EMBEDDED_BROWSER_AUTH_WORKFLOW", entry),
       true, entry, "", ""},
      {"another type", otherType, false, "", "invalid-id/type",
       ErrorEvent("GetPELKURL:-1:invalid-id/type",
                  "id : pelk_auth_workflow, type : EMBEDDED_BROWSER_WORKFLOW")},
      {"another id", otherId, false, "", "invalid-id/type",
       ErrorEvent("GetPELKURL:-1:invalid-id/type",
                  "id : adhoc, type : EMBEDDED_BROWSER_AUTH_WORKFLOW")},
      {"no entry address", noEntry, false, "", "url-empty",
       ErrorEvent("GetPELKURL:-1:url-empty", noEntry)},
      {"an entry address that is no text", numberEntry, false, "", "url-empty",
       ErrorEvent("GetPELKURL:-1:url-empty", numberEntry)},
      {"no JSON", "<html>", false, "before", "parsing-failed",
       ErrorEvent("GetPELKURL:-1:parsing-failed", "<html>")},
      {"a root array", "[1]", false, "before", "parsing-failed",
       ErrorEvent("GetPELKURL:-1:parsing-failed", "[1]")},
      {"empty", "", false, "before", "parsing-failed",
       ErrorEvent("GetPELKURL:-1:parsing-failed", "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record_->clearCalls();
    std::string url = "before", error;
    EXPECT_EQ(wrapper_->parseWorkflowResultForPELK(c.text, url, error), c.ok);
    EXPECT_EQ(url, c.url);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(ErrorEvents(),
              c.event.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.event});
  }
}

// Calls of one API name at once: the second fails at once and leaves the
// pending call's entry, and the signal it waits for, alone.
TEST_F(KvlWrapperTest, ASecondCallOfOneNameFailsWithoutTouchingTheFirst) {
  Ready();
  wrapper_->addWorkflowresultToMap(
      0, Page("pelk_auth_workflow", "EMBEDDED_BROWSER_AUTH_WORKFLOW", "https://pages.test/"));
  KVLApiManager& table = wrapper_->apiManagerForTesting();
  for (const char* name :
       {KVLWrapper::kGetPELKURL, KVLWrapper::kStoreDeviceToken, KVLWrapper::kGetQISProfile}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(table.addElement(name));  // the pending call
    table.setData(name, "pending");
    table.setEvent(name);
    std::string text = "untouched", error;
    bool answer = true;
    if (std::string(name) == KVLWrapper::kGetPELKURL)
      answer = wrapper_->_getPELKURL(text, error);
    else if (std::string(name) == KVLWrapper::kStoreDeviceToken)
      answer = wrapper_->storeDeviceToken("token", error);
    else
      answer = wrapper_->getQISProfile(text, error);
    EXPECT_FALSE(answer);
    EXPECT_EQ(error, "addEntry-failed");
    EXPECT_EQ(text, "untouched");
    EXPECT_EQ(table.getData(name), "pending");
    EXPECT_EQ(table.waitForAPIEvent(name, 0), 0);
    EXPECT_TRUE(table.cleanResponse(name));
  }
  EXPECT_EQ(ErrorEvents(), std::vector<std::string>{});
}

TEST_F(KvlWrapperTest, DeviceTokensThatAreNotStored) {
  Ready();
  struct Case {
    const char* name;
    std::string workflow;  // as stored; "" stores nothing
    std::string token;
    std::string error;
    std::string event;
  };
  const std::string elsewhere = Page("pelk_auth_workflow", "EMBEDDED_BROWSER_AUTH_WORKFLOW",
                                     "https://pages.test/", "https://elsewhere.test/");
  const int32_t parsing = static_cast<int32_t>(talvo::kvl::KvlStatusCode::ParsingError);
  const std::string parsingMessage =
      talvo::kvl::make_error_code(talvo::kvl::KvlStatusCode::ParsingError).message();
  const Case cases[] = {
      // The first check wins.
      {"no page and no token", "", "", "workflowResult-empty",
       ErrorEvent("StoreDeviceToken:-1:workflowResult-empty", "")},
      {"no token", elsewhere, "", "devicetoken-empty",
       ErrorEvent("StoreDeviceToken:-1:devicetoken-empty", "")},
      {"no JSON", "page", "token", "parsing-failed",
       ErrorEvent("StoreDeviceToken:-1:parsing-failed", "page")},
      {"a root array", "[]", "token", "parsing-failed",
       ErrorEvent("StoreDeviceToken:-1:parsing-failed", "[]")},
      // The library takes only results at its own redirect address.
      {"a result the library refuses", elsewhere, "token",
       std::to_string(parsing) + " : " + parsingMessage,
       ErrorEvent("StoreDeviceToken:" + std::to_string(parsing) + ":" + parsingMessage, "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record_->clearCalls();
    wrapper_->addWorkflowresultToMap(0, c.workflow);
    std::string error;
    EXPECT_FALSE(wrapper_->storeDeviceToken(c.token, error));
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(ErrorEvents(), std::vector<std::string>{c.event});
    EXPECT_FALSE(wrapper_->apiManagerForTesting().checkEntry(KVLWrapper::kStoreDeviceToken));
  }
  EXPECT_FALSE(wrapper_->isDeviceTokenPresent());
}

// A profile answer signals the wait of the request it answers: the sign-in's
// goes to the device token's wait, any other to the ready wait, and neither
// takes the other's.
TEST_F(KvlWrapperTest, AProfileAnswerSignalsOnlyTheWaitOfItsRequest) {
  Ready();
  SignInPage();
  const uint64_t signIn = wrapper_->signInRequestForTesting();
  ASSERT_NE(signIn, 0u);
  KVLApiManager& table = wrapper_->apiManagerForTesting();
  ASSERT_TRUE(table.addElement(KVLWrapper::kInitializeProfile));
  ASSERT_TRUE(table.addElement(KVLWrapper::kStoreDeviceToken));
  KVLWrapper::_ProfileReadyCallback(signIn + 1);
  EXPECT_EQ(table.waitForAPIEvent(KVLWrapper::kInitializeProfile, 0), 0);
  EXPECT_EQ(table.waitForAPIEvent(KVLWrapper::kStoreDeviceToken, 0), 1);
  KVLWrapper::_ProfileReadyCallback(signIn);
  EXPECT_EQ(table.waitForAPIEvent(KVLWrapper::kStoreDeviceToken, 0), 0);
  EXPECT_EQ(table.waitForAPIEvent(KVLWrapper::kInitializeProfile, 0), 1);
  // Nobody waits: nothing changes.
  table.cleanResponse(KVLWrapper::kInitializeProfile);
  table.cleanResponse(KVLWrapper::kStoreDeviceToken);
  KVLWrapper::_ProfileReadyCallback(signIn);
  KVLWrapper::GetQisAccessToken_profileNotifier(4);
  EXPECT_FALSE(table.checkEntry(KVLWrapper::kStoreDeviceToken));
  EXPECT_TRUE(testsupport::LogCapture::contains(
      "Inside GetQisAccessToken_profileNotifier not expecting any response from KVL"));
}

// A run that never waits for the library's first answer (the test workflow
// has no proxy check) signs in all the same: the sign-in clears the ready
// wait it passed, whose entry would otherwise take the stored token's
// profile answer and leave the store waiting out its time-out.
TEST_F(KvlWrapperTest, ASignInPastAnUntakenReadyWaitStoresItsToken) {
  Initialize();
  KVLApiManager& table = wrapper_->apiManagerForTesting();
  ASSERT_TRUE(table.checkEntry(KVLWrapper::kInitializeProfile));
  const std::string token = DeviceTokenFromPage();
  EXPECT_FALSE(table.checkEntry(KVLWrapper::kInitializeProfile));
  std::string error;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(wrapper_->storeDeviceToken(token, error)) << error;
  // The profile answer ended the wait, far inside its nominal time-out.
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            platform::Timing::Real(std::chrono::milliseconds(KVLWrapper::kDeviceTokenWaitMs)) / 2);
  EXPECT_TRUE(wrapper_->isDeviceTokenPresent());
  EXPECT_TRUE(testsupport::LogCapture::contains("Inside _storeDeviceToken wait signaled"));
  EXPECT_EQ(ErrorEvents(), std::vector<std::string>{});
}

TEST_F(KvlWrapperTest, WithoutTheLibraryOnlyTheNetworkStateAndTheMapAnswer) {
  std::string text = "untouched", error;
  EXPECT_FALSE(wrapper_->_getPELKURL(text, error));
  EXPECT_EQ(error, "not-initialized");
  EXPECT_FALSE(wrapper_->getQISProfile(text, error));
  EXPECT_FALSE(wrapper_->storeDeviceToken("token", error));
  EXPECT_FALSE(wrapper_->getQISDeviceID(text));
  EXPECT_FALSE(wrapper_->getProxyCredentials(text, error));
  EXPECT_FALSE(wrapper_->setProxyCredentials("user", "password", false));
  EXPECT_FALSE(wrapper_->isDeviceTokenPresent());
  EXPECT_EQ(text, "untouched");
  EXPECT_TRUE(wrapper_->waitForKVLReadyCB());  // nothing registered
  EXPECT_EQ(wrapper_->getNetorkCheckState(), 1);
  EXPECT_TRUE(wrapper_->addWorkflowresultToMap(0, "page"));
  EXPECT_EQ(wrapper_->getWorkflowresultFromMap(0), "page");
  EXPECT_EQ(wrapper_->getWorkflowresultFromMap(1), "");
  EXPECT_EQ(ErrorEvents(), std::vector<std::string>{});
}

TEST_F(KvlWrapperTest, WorkflowsReportingTheNetworkState) {
  SignIn();
  const std::string page = wrapper_->getWorkflowresultFromMap(0);
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(wrapper_->getNetorkCheckState(), 1);
  const auto workflow = [](const std::string& id) {
    return Page(id, "EMBEDDED_BROWSER_WORKFLOW", "https://pages.test/");
  };
  struct Case {
    std::string workflow;
    int32_t state;  // afterwards
  };
  const Case cases[] = {
      {workflow("SERVER_ERROR_RESIDUAL"), 1},
      {workflow("PROXY_AUTH_REQUIRED_SYSTEM_PREF"), 2},
      {workflow("adhoc"), 2},
      {workflow("MACHINE_OFFLINE"), 3},
      {R"({"id":7,"type":"EMBEDDED_BROWSER_WORKFLOW","entryUrl":"https://pages.test/"})", 3},
      {workflow("PROXY_AUTH_REQUIRED_SYSTEM_PREF_RESIDUAL"), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.workflow);
    DeliverWorkflow(c.workflow);
    EXPECT_EQ(wrapper_->getNetorkCheckState(), c.state);
  }
  // No sign-in page was awaited: the stored one stays.
  EXPECT_EQ(wrapper_->getWorkflowresultFromMap(0), page);
}

// The identity service answers a token request as a proxy would: the
// library's proxy workflow reaches the wrapper while its profile waits.
TEST_F(KvlWrapperTest, AProxyChallengeToATokenRequest) {
  SignIn();
  EXPECT_EQ(wrapper_->getNetorkCheckState(), 1);
  identity_->Script(testbed::kQisTokenPath, {.status = 407, .body = "{}"});
  auto profile = std::async(std::launch::async, [this] {
    std::string text, error;
    return wrapper_->getQISProfile(text, error);
  });
  EXPECT_TRUE(Eventually([this] { return wrapper_->getNetorkCheckState() == 2; }));
  // The wait ends with the wrapper, as a failure.
  context_.userProfile.reset();
  EXPECT_FALSE(profile.get());
}

TEST_F(KvlWrapperTest, ProfilesThatAreNoProfile) {
  Ready();
  // Nobody is signed in: the token request fails.
  std::string profile = "untouched", error;
  EXPECT_FALSE(wrapper_->getQISProfile(profile, error));
  EXPECT_EQ(profile, "untouched");
  // "<status> : <message>", also in the event.
  const size_t colon = error.find(" : ");
  ASSERT_NE(colon, std::string::npos) << error;
  const std::string status = error.substr(0, colon);
  EXPECT_NE(status, "0");
  EXPECT_EQ(ErrorEvents(), std::vector<std::string>{ErrorEvent(
                               "GetQISProfile:" + status + ":" + error.substr(colon + 3), "")});

  // A successful answer without an access token.
  std::string token;
  ASSERT_NO_FATAL_FAILURE(token = DeviceTokenFromPage());
  ASSERT_TRUE(wrapper_->storeDeviceToken(token, error)) << error;
  record_->clearCalls();
  identity_->Script(testbed::kQisTokenPath,
                    {.status = 200, .body = R"({"userId":"5D1E7C3A9B2F4E6A8C0B1D3E@TalvoID"})"});
  EXPECT_FALSE(wrapper_->getQISProfile(profile, error));
  EXPECT_EQ(profile, "untouched");
  EXPECT_EQ(error, "profile-empty");
  EXPECT_EQ(ErrorEvents(),
            std::vector<std::string>{ErrorEvent("GetQISProfile:-1:profile-empty", "")});
}

TEST_F(KvlWrapperTest, TheWrapperGoesWhileAProfileIsAwaited) {
  SignIn();
  const size_t before = server_.RequestsTo(testbed::kQisTokenPath).size();
  identity_->Script(testbed::kQisTokenPath, {.faults = {.hold = true}});
  auto profile = std::async(std::launch::async, [this] {
    std::string text = "untouched", error;
    const bool answer = wrapper_->getQISProfile(text, error);
    return std::make_tuple(answer, text, error);
  });
  ASSERT_TRUE(
      Eventually([&] { return server_.RequestsTo(testbed::kQisTokenPath).size() > before; }));
  // The run's teardown shuts the profile down through the context's seam
  // before it lets go of it: the wait fails, and the library is gone while the
  // profile is still there.
  context_.userProfile->shutdown();
  const auto [answer, text, error] = profile.get();
  EXPECT_FALSE(answer);
  EXPECT_EQ(text, "untouched");
  EXPECT_EQ(error, "Failure");
  EXPECT_EQ(wrapper_->controllerForTesting(), nullptr);
  std::string laterText, later;
  EXPECT_FALSE(wrapper_->getQISProfile(laterText, later));
  EXPECT_EQ(later, "not-initialized");
  context_.userProfile->shutdown();  // once is enough; again changes nothing
  server_.ReleaseHeld();
  context_.userProfile.reset();
}

TEST_F(KvlWrapperTest, ADeviceTokenTheIdentityServiceRefuses) {
  Ready();
  const std::string token = DeviceTokenFromPage();
  identity_->RevokeDeviceToken(token);
  // The library stores the finished page, but its exchange is refused and
  // no profile follows: the wait ends by its time-out (200 s, 4 s here). The
  // refusal takes milliseconds; a longer scale only stretches the wait, and
  // so would a sanitized run's stretch.
  platform::SetUnstretchedTimingScaleForTesting(0.02);
  std::string error;
  EXPECT_FALSE(wrapper_->storeDeviceToken(token, error));
  EXPECT_EQ(error, "afterProcessAuthorizationResult-timeout");
  EXPECT_EQ(ErrorEvents(),
            std::vector<std::string>{ErrorEvent("StoreDeviceToken:-1:Timeout",
                                                "afterProcessAuthorizationResult-timeout")});
  EXPECT_FALSE(wrapper_->apiManagerForTesting().checkEntry(KVLWrapper::kStoreDeviceToken));
}

TEST_F(KvlWrapperTest, AStoredSignInWhoseExchangeStalls) {
  StorePrincipal();
  identity_->Script(testbed::kQisTokenPath, {.faults = {.hold = true}, .times = 0});
  // The held exchange never answers, so nothing races the ready wait: it is
  // waited out (60 s, 0.6 s here).
  platform::Timing::SetScaleForTesting(0.01);
  Initialize();
  EXPECT_FALSE(wrapper_->waitForKVLReadyCB());
  EXPECT_EQ(ErrorEvents(),
            std::vector<std::string>{ErrorEvent("InitializeProfile:-1:Timeout", "")});
  EXPECT_TRUE(wrapper_->waitForKVLReadyCB());  // the wait is used up
}

TEST_F(KvlWrapperTest, ProxyCredentialsThroughTheLibrary) {
  Ready();
  EXPECT_TRUE(wrapper_->setProxyCredentials("proxy-user", "proxy-password", false));
  std::string user, password;
  EXPECT_TRUE(wrapper_->getProxyCredentials(user, password));
  EXPECT_EQ(user, "proxy-user");
  EXPECT_EQ(password, "proxy-password");
  EXPECT_EQ(ErrorEvents(), std::vector<std::string>{});
}

// The error events as the ingest service receives them.
class KvlErrorEventTest : public analytics_test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    AnalyticsFramework::ServiceHosts::SetIngestApiKey("ingest-key-9c2e");
  }
  void TearDown() override {
    IngestWrapper::destroyInstance();
    AnalyticsFramework::ServiceHosts::SetIngestApiKey("");
    ServiceTest::TearDown();
  }
  coretest::FakeApplicationContext context_;
};

TEST_F(KvlErrorEventTest, ErrorEventsCarryTheirValueEvenWhenEmpty) {
  IngestWrapper::getInstance()->initialize(false);
  sendKVLErrorEvent("GetQISProfile", -1, "Timeout", "");
  sendKVLErrorEvent("GetPELKURL", -1, "invalid-id/type", "id : x, type : y");
  IngestWrapper::destroyInstance();  // sends what is queued
  std::map<std::string, std::map<std::string, std::string>> byDescription;
  for (const auto& post : Posts(testbed::kIngestPath)) {
    Json::Value document;
    ASSERT_TRUE(Json::Reader().parse(post.body, document)) << post.body;
    for (const Json::Value& event : document["events"]) {
      std::map<std::string, std::string> fields;
      for (const std::string& name : event["data"].getMemberNames())
        fields[name] = event["data"][name].asString();
      byDescription[fields["event.error_desc"]] = fields;
    }
  }
  ASSERT_EQ(byDescription.size(), 2u);
  const auto& timeout = byDescription["GetQISProfile:-1:Timeout"];
  ASSERT_EQ(timeout.count("event.value"), 1u);
  EXPECT_EQ(timeout.at("event.value"), "");
  EXPECT_EQ(byDescription["GetPELKURL:-1:invalid-id/type"]["event.value"], "id : x, type : y");
  for (const auto& [description, fields] : byDescription) {
    SCOPED_TRACE(description);
    EXPECT_EQ(fields.at("event.subcategory"), "Boot Strap");
    EXPECT_EQ(fields.at("event.type"), "error");
    EXPECT_EQ(fields.at("event.subtype"), "error");
    EXPECT_EQ(fields.at("event.error_code"), "705");
    EXPECT_EQ(fields.at("event.error_type"), "kep");
    EXPECT_EQ(fields.count("event.context_guid"), 0u);
    EXPECT_EQ(fields.count("vdq.sub_error_code"), 0u);
  }
}
