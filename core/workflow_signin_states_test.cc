/*
 * Drives the sign-in part of the workflow one state at a time, from the welcome screen through
 * sign-in and the privacy notice to the main screen. A test sets up the fixture's shared
 * `context_` and `record_`, runs a state through `Step`, then compares the state it left with the
 * calls, page messages and error fields recorded on the way. Calls pile up across steps, so
 * `Forget()` has to come after the preparation and before the step under test. The notice tests
 * also work on a real file at `WorkflowManager::piiNoticePath()`, and check its content, owner and
 * mode.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "api/records/workflow_states.h"
#include "core/testing/workflow_fixture.h"
#include "core/workflow_manager.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/xml_parser.h"
#include "platform/application_registry.h"
#include "platform/timing.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/test_support.h"
#include "ui/browser_helper.h"
#include "ui/testing/recording_view_mediator.h"

namespace {

using Strings = std::vector<std::string>;

class SigninStatesTest : public coretest::WorkflowFixture {
 protected:
  void SetUp() override {
    // The base class goes first here and last in `TearDown`, so the statics below are reset while
    // the fixture is up. Browser info and registered applications are reached through static
    // calls, not through the fixture, so what one test leaves there would be seen by the next.
    WorkflowFixture::SetUp();
    WebSSOBrowserInfo::resetForTesting();
  }
  void TearDown() override {
    WebSSOBrowserInfo::resetForTesting();
    platform::ClearRegisteredApplications();
    WorkflowFixture::TearDown();
  }

  // Runs one step of `state` and answers the state it left.
  WorkflowStateId Step(WorkflowStateId state) {
    // The state is forced, whatever the workflow was doing before, and run once on the test's own
    // thread. A result equal to `state` therefore means that the step chose to stay, as the main
    // screen does while it waits.
    manager_->setCurrentState(state);
    manager_->runCurrentState();
    return manager_->getCurrentState();
  }
  // Groups the events by wrapper, with the `QEVWrapper` ones first, so an expected list says
  // nothing about how calls to the two wrappers interleave. Within one wrapper the order is kept.
  Strings Events() const {
    Strings events = Calls("QEVWrapper::");
    for (const std::string& call : Calls("IngestWrapper::"))
      events.push_back(call);
    return events;
  }
  IViewMediator& Mediator() { return *context_->viewMediator; }
  // The preferences of the notice as written: (key, value) in order.
  static std::vector<std::pair<std::string, std::string>> Properties(const std::string& path) {
    NelvoUtils::XMLParser parser;
    std::vector<std::pair<std::string, std::string>> found;
    // A file that can't be parsed gives an empty list, so callers check the size before they index
    // into it.
    if (!parser.initWithXMLPath(path))
      return found;
    int32_t count = 0;
    NelvoUtils::TLNodeList list = parser.getNodeListForXQuery("/prefs/property", &count);
    for (int32_t i = 0; i < count; ++i) {
      NelvoUtils::XMLNodeHandle node = parser.getNodeAtIndexFromNodeList(list, i);
      found.emplace_back(parser.getAttributeMapFromNode(node)["key"],
                         parser.getMapOfNode(node)["property"]);
    }
    return found;
  }
  // Writes just the one property that says whether the notice was shown. The value goes into the
  // XML unescaped, so pass plain words only.
  void WriteNotice(const std::string& shown) {
    testsupport::WriteFile(
        WorkflowManager::piiNoticePath(),
        "<prefs><property key=\"piiNoticeShown\">" + shown + "</property></prefs>");
  }
};

// Covers who gets the welcome page and who goes straight on. A user without admin rights sees it
// with the elevation text, an admin sees it only when web sign-on is usable, and other admins skip
// it. Skipping brings up the message gateway in the same step, so its failure must also be covered
// here.
TEST_F(SigninStatesTest, WelcomeDecisions) {
  const std::string kElevation = "Elevation+SSO";
  const std::string deviceNo =
      "IngestWrapper::sendEvent(," + kElevation + ",check,signed-on-device,no)";
  const std::string webYes =
      "IngestWrapper::sendEvent(," + kElevation + ",check,signed-on-web,yes)";
  struct Case {
    const char* name;
    bool admin, signedIn;
    std::string userGuid, browser;
    bool registered, gatewayInit;
    WorkflowStateId next;
    bool elevationInfo, ssoInfo;  // of the welcome page, when shown
    Strings events;
  };
  // Rows differ in few inputs so that each shows one rule. The second has a web guid and a
  // registered Chrome, yet its events equal those of the first: being signed in on the device
  // settles the matter before the browser is looked at. The two browser failures differ in their
  // reason, `browser-not-supported` for edge and `browser-not-installed` for firefox, and in the
  // outcome, as the admin goes on to sign-in while the user still gets the page for elevation.
  const Case cases[] = {
      {"user, signed in",
       false,
       true,
       "",
       "",
       false,
       true,
       SHOWING_WELCOME_SCREEN,
       true,
       false,
       {"QEVWrapper::sendServiceEvent(zeq-already-signed-in)",
        "QEVWrapper::sendServiceEvent(zeq-welcome)",
        "IngestWrapper::sendEvent(zeq-already-signed-in," + kElevation +
            ",check,signed-on-device,yes)",
        "IngestWrapper::sendEvent(zeq-welcome," + kElevation + ",render,welcome-page,)"}},
      {"user, signed in, web guid",
       false,
       true,
       "G",
       "chrome",
       true,
       true,
       SHOWING_WELCOME_SCREEN,
       true,
       false,
       {"QEVWrapper::sendServiceEvent(zeq-already-signed-in)",
        "QEVWrapper::sendServiceEvent(zeq-welcome)",
        "IngestWrapper::sendEvent(zeq-already-signed-in," + kElevation +
            ",check,signed-on-device,yes)",
        "IngestWrapper::sendEvent(zeq-welcome," + kElevation + ",render,welcome-page,)"}},
      {"admin, no guid",
       true,
       false,
       "",
       "",
       false,
       true,
       START_SIGNIN_WORKFLOW,
       false,
       false,
       {"QEVWrapper::sendServiceEvent(zeq-welcome-skipped)", deviceNo,
        "IngestWrapper::sendEvent(," + kElevation + ",check,signed-on-web,no)",
        "IngestWrapper::sendEvent(zeq-welcome-skipped," + kElevation +
            ",check,sso-experience,no)"}},
      {"admin, gateway fails",
       true,
       false,
       "",
       "",
       false,
       false,
       SHOW_WELCOME_SCREEN,
       false,
       false,
       {"QEVWrapper::sendServiceEvent(zeq-welcome-skipped)", deviceNo,
        "IngestWrapper::sendEvent(," + kElevation + ",check,signed-on-web,no)",
        "IngestWrapper::sendEvent(zeq-welcome-skipped," + kElevation +
            ",check,sso-experience,no)"}},
      {"admin, unsupported browser",
       true,
       false,
       "G",
       "edge",
       false,
       true,
       START_SIGNIN_WORKFLOW,
       false,
       false,
       {"QEVWrapper::sendServiceEvent(zeq-webSSO-skipped)", deviceNo, webYes,
        "IngestWrapper::sendEvent(zeq-webSSO-skipped," + kElevation +
            ",check,sso-experience,skipped){event.error_desc=browser-not-supported;"
            "event.error_type=kep}"}},
      {"user, uninstalled browser",
       false,
       false,
       "G",
       "firefox",
       false,
       true,
       SHOWING_WELCOME_SCREEN,
       true,
       false,
       {"QEVWrapper::sendServiceEvent(zeq-webSSO-skipped)",
        "QEVWrapper::sendServiceEvent(zeq-welcome)", deviceNo, webYes,
        "IngestWrapper::sendEvent(zeq-webSSO-skipped," + kElevation +
            ",check,sso-experience,skipped){event.error_desc=browser-not-installed;"
            "event.error_type=kep}",
        "IngestWrapper::sendEvent(zeq-welcome," + kElevation + ",render,welcome-page,)"}},
      {"admin, usable browser",
       true,
       false,
       "G",
       "Chrome",
       true,
       true,
       SHOWING_WELCOME_SCREEN,
       false,
       true,
       {"QEVWrapper::sendServiceEvent(zeq-welcome)", deviceNo, webYes,
        "IngestWrapper::sendEvent(zeq-webSSO-welcome," + kElevation + ",check,sso-experience,yes)",
        "IngestWrapper::sendEvent(zeq-welcome," + kElevation + ",render,welcome-page,)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All rows share one fixture, so each starts by undoing the last. Without this the Chrome
    // registered for the second row would still be there for the third.
    WebSSOBrowserInfo::resetForTesting();
    platform::ClearRegisteredApplications();
    if (c.registered)
      platform::RegisterApplication("com.google.Chrome", "/opt/chrome");
    context_->isAdmin = c.admin;
    context_->config.setValue("userGuid", c.userGuid);
    context_->config.setValue("browser", c.browser);
    context_->setProxyCredentials("proxy-user", "proxy-secret");
    record_->userLoggedIn = c.signedIn;
    record_->initMessageGatewayResult = c.gatewayInit;
    // Set for every row, but it shows only where the gateway fails: there it is appended to
    // `OtherProcessInactive` to form the error detail.
    record_->gatewayFailureTag = "-promptCancelled";
    // The gateway failure of the fourth row leaves an error behind, which must not reach the
    // fifth.
    manager_->clearError();
    Forget();

    EXPECT_EQ(Step(SHOW_WELCOME_SCREEN), c.next);
    // Exactly these two calls in this order: the profile has the proxy credentials before it is
    // asked about the login.
    EXPECT_EQ(Calls("UserProfile::"),
              (Strings{"UserProfile::setProxyCredentials", "UserProfile::checkIfUserLoggedIn"}));
    // The recorded events in the order of each wrapper.
    Strings qev = Calls("QEVWrapper::"), ingest = Calls("IngestWrapper::");
    Strings events = qev;
    events.insert(events.end(), ingest.begin(), ingest.end());
    EXPECT_EQ(events, c.events);
    const Strings pages = PageMessages();
    if (c.next == SHOWING_WELCOME_SCREEN) {
      // An assertion that stops the test, because the next line reads `pages[0]`.
      ASSERT_EQ(pages.size(), 1u);
      // Searching backwards from position 0 can match only at the start, so this is a prefix test
      // that leaves the arguments of the page call open.
      EXPECT_EQ(pages[0].rfind("showWelcomeScreen(", 0), 0u) << pages[0];
      EXPECT_EQ(Mediator().showElevationInfo.load(), c.elevationInfo);
      EXPECT_EQ(Mediator().showSSOInfo.load(), c.ssoInfo);
      // While the page is up the gateway is left alone; it is not started in the step that shows
      // the page.
      EXPECT_TRUE(Calls("MessageGateway::InitMessageGateway").empty());
    } else {
      EXPECT_EQ(Calls("MessageGateway::InitMessageGateway").size(), 1u);
    }
    // The failed start keeps the workflow in `SHOW_WELCOME_SCREEN`, as the row's `next` says, and
    // records the error for the user.
    if (!c.gatewayInit) {
      EXPECT_EQ(Record().errorDetail, "OtherProcessInactive-promptCancelled");
      EXPECT_EQ(Record().errorCodeText, "P1");
      EXPECT_EQ(Record().retryFlag, 0);
    }
  }
}

// Each half runs the welcome step first, because that is where the login check is made, and then
// drops its calls. Only the calls of `START_SIGNIN_WORKFLOW` are left to compare.
TEST_F(SigninStatesTest, StartingTheSignInByWhetherTheUserWasSignedIn) {
  context_->config.setValue("userGuid", "GUID-1");
  record_->userLoggedIn = false;
  Step(SHOW_WELCOME_SCREEN);
  Forget();
  EXPECT_EQ(Step(START_SIGNIN_WORKFLOW), SHOWING_SIGNIN_SCREEN);
  EXPECT_EQ(Calls("ViewMediator::startSignIn"), Strings{"ViewMediator::startSignIn"});
  EXPECT_EQ(PageMessages(), Strings{"showSpinnerScreen"});
  EXPECT_TRUE(Calls("IngestWrapper::").empty());

  record_->userLoggedIn = true;
  Step(SHOW_WELCOME_SCREEN);
  Forget();
  // A user who is already signed in passes over the sign-in page. The login is still reported,
  // with the view type `none` since no page took part.
  EXPECT_EQ(Step(START_SIGNIN_WORKFLOW), SHOW_GDPR_SCREEN);
  EXPECT_TRUE(Calls("ViewMediator::startSignIn").empty());
  EXPECT_EQ(
      Calls("IngestWrapper::"),
      Strings{"IngestWrapper::sendEvent(,Internal,status,user-login,GUID-1){ui.view_type=none}"});
}

// The SSO flag decides first. With it set, the social flag changes nothing, so the first two rows
// expect the same event; without it, the social flag turns `pelk` into `social-pelk`.
TEST_F(SigninStatesTest, ACompletedSignInSendsHowTheUserSignedIn) {
  context_->config.setValue("userGuid", "GUID-1");
  const struct {
    bool sso, social;
    std::string viewType, second;
  } cases[] = {
      {true, false, "browser", "IngestWrapper::sendEvent(zeq-login,SSO,success,signin,sso)"},
      {true, true, "browser", "IngestWrapper::sendEvent(zeq-login,SSO,success,signin,sso)"},
      {false, false, "device", "IngestWrapper::sendEvent(zeq-login,PELK,success,signin,pelk)"},
      {false, true, "device",
       "IngestWrapper::sendEvent(zeq-login,PELK,success,signin,social-pelk)"},
  };
  for (const auto& c : cases) {
    Mediator().showSSOInfo = c.sso;
    Mediator().socialSignIn = c.social;
    record_->storeDeviceTokenResult = 0;
    Forget();
    EXPECT_EQ(Step(SIGNIN_COMPLETE), SHOW_GDPR_SCREEN);
    EXPECT_EQ(Events(), (Strings{"QEVWrapper::sendServiceEvent(zeq-login)",
                                 "IngestWrapper::sendEvent(,Internal,status,user-login,GUID-1){"
                                 "ui.view_type=" +
                                     c.viewType + "}",
                                 c.second}));
  }
}

// A failed profile read goes back to the sign-in screen: on a sign-in screen
// the sign-in starts again; elsewhere the network error shows, the tag as
// its failed URL (cut to that field) and whole in the log.
TEST_F(SigninStatesTest, AFailedSignInTakesTheNetworkErrorPath) {
  testsupport::LogCapture log;
  record_->storeDeviceTokenResult = -1;
  record_->storeDeviceTokenErrorTag = "getQISUserProfile-failed : 503 from the identity service";
  // Both halves end in the same state, so the screen set here is the only difference in the setup,
  // and whether `startSignIn` was called tells the two paths apart.
  manager_->setCurrentScreen(PELK_SCREEN);
  Forget();
  EXPECT_EQ(Step(SIGNIN_COMPLETE), SHOWING_SIGNIN_SCREEN);
  EXPECT_EQ(Calls("ViewMediator::startSignIn"), Strings{"ViewMediator::startSignIn"});
  EXPECT_TRUE(Calls("QEVWrapper::sendServiceEvent(zeq-login)").empty());

  manager_->setCurrentScreen(MAIN_SCREEN);
  Forget();
  EXPECT_EQ(Step(SIGNIN_COMPLETE), SHOWING_SIGNIN_SCREEN);
  EXPECT_TRUE(Calls("ViewMediator::startSignIn").empty());
  // The field keeps the first 22 characters of the tag, so `getQISUserProfile-failed : 503 ...`
  // ends after `-fail`. The log line checked below has the tag uncut.
  EXPECT_EQ(Record().failedUrl, "getQISUserProfile-fail");
  // Only the last three characters of the code are pinned down; the whole code is printed when
  // they differ.
  const std::string code = Record().errorCodeText;
  EXPECT_EQ(code.substr(code.size() - 3), "206") << code;
  EXPECT_TRUE(log.contains("Sign-in could not be completed: " + record_->storeDeviceTokenErrorTag));
}

// The stored answer is compared without regard to case. The account is of type 1 in each round,
// the kind that would otherwise see the notice, so only the file can be what skips it.
TEST_F(SigninStatesTest, ANoticeShownBeforeIsNotShownAgain) {
  context_->locale = "fr_FR";
  context_->userProfile->email = "ana@example.com";
  for (const char* shown : {"yes", "Yes", "YES"}) {
    WriteNotice(shown);
    record_->type1Account = true;
    Forget();
    EXPECT_EQ(Step(SHOW_GDPR_SCREEN), SHOW_MAIN_SCREEN) << shown;
    EXPECT_EQ(Events(),
              (Strings{"QEVWrapper::sendConsentEvent(1){locale=fr_FR;talvoID=ana@example.com}",
                       "IngestWrapper::sendEvent(,PII,check,pii-accepted-on-device,yes)"}));
    EXPECT_EQ(Calls("FeaturesData::fetchFeatures"), Strings{"FeaturesData::fetchFeatures"});
    const Strings pages = PageMessages();
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0].rfind("updateUserProfile(", 0), 0u);
    EXPECT_EQ(pages[1].rfind("initMessagingClient(", 0), 0u);
  }
}

// First a type 1 account whose file says `no`, which must see the notice, then another account
// with no file at all, which must not.
TEST_F(SigninStatesTest, OnlyAType1AccountSeesTheNotice) {
  WriteNotice("no");
  record_->type1Account = true;
  Forget();
  EXPECT_EQ(Step(SHOW_GDPR_SCREEN), SHOWING_GDPR_SCREEN);
  EXPECT_EQ(Calls("IngestWrapper::"),
            Strings{"IngestWrapper::sendEvent(,PII,check,pii-accepted-on-device,no)"});
  EXPECT_EQ(PageMessages().back().rfind("showGDPRScreen({\"showPIINotice\":true}", 0), 0u);
  EXPECT_EQ(manager_->getCurrentScreen(), GDPR_SCREEN);

  // Removed so that the check at the end means something: skipping the notice must not write the
  // file as if the user had confirmed it.
  std::filesystem::remove(WorkflowManager::piiNoticePath());
  record_->type1Account = false;
  Forget();
  EXPECT_EQ(Step(SHOW_GDPR_SCREEN), SHOW_MAIN_SCREEN);
  EXPECT_EQ(Calls("IngestWrapper::"),
            Strings{"IngestWrapper::sendEvent(,PII,check,pii-accepted-on-device,skipped)"});
  EXPECT_FALSE(testsupport::Inspect(WorkflowManager::piiNoticePath()).exists);
}

TEST_F(SigninStatesTest, ConfirmingTheNoticeRecordsItForTheConsoleUser) {
  if (geteuid() != 0)
    GTEST_SKIP() << "the notice is handed to the console user: needs root";
  context_->locale = "de_DE";
  context_->userProfile->email = "ana@example.com";
  context_->userProfile->userGuid = "ABC123";
  // An unchecked cast, valid as long as the fixture installs a `RecordingViewMediator`.
  auto* mediator = static_cast<uitest::RecordingViewMediator*>(context_->viewMediator.get());
  // Two different words, so that the test can tell where each goes: the click event carries
  // `Einverstanden`, and the file stores `Weiter` as `consentButtonLabel`.
  mediator->localizedStrings["vdq.common.continue"] = "Weiter";
  mediator->localizedStrings["vdq.welcome.gdpr.continue"] = "Einverstanden";
  const std::string path = WorkflowManager::piiNoticePath();
  Forget();
  EXPECT_EQ(Step(GDPR_SCREEN_SHOWN), SHOW_MAIN_SCREEN);
  EXPECT_EQ(Calls("IngestWrapper::"),
            Strings{"IngestWrapper::sendEvent(,PII,click,continue,Einverstanden)"});

  const auto written = Properties(path);
  ASSERT_EQ(written.size(), 7u);
  const Strings keys = {"piiNoticeShown", "piiNoticeVersion", "timestamp",         "talvoID",
                        "userGuid",       "locale",           "consentButtonLabel"};
  for (size_t i = 0; i < keys.size(); ++i)
    EXPECT_EQ(written[i].first, keys[i]);
  EXPECT_EQ(written[0].second, "YES");
  EXPECT_EQ(written[1].second, "2.0");
  // The time of writing isn't known in advance, so only the length of 19 characters is compared.
  EXPECT_EQ(written[2].second.size(), std::string("2026-01-31 23:59:59").size());
  EXPECT_EQ(written[3].second, "ana@example.com");
  EXPECT_EQ(written[4].second, "ABC123");
  EXPECT_EQ(written[5].second, "de_DE");
  EXPECT_EQ(written[6].second, "Weiter");
  const testsupport::FileFacts file = testsupport::Inspect(path);
  EXPECT_TRUE(file.exists && !file.is_dir && !file.is_link);
  // The test runs as root, so the owner 65534 shows that the file was really handed over. File and
  // folder are both open to that owner alone.
  EXPECT_EQ(file.uid, 65534u);
  EXPECT_EQ(file.mode, 0600u);
  const testsupport::FileFacts folder = testsupport::Inspect(path.substr(0, path.rfind('/')));
  EXPECT_EQ(folder.uid, 65534u);
  EXPECT_EQ(folder.mode, 0700u);
  EXPECT_TRUE(manager_->isPIINoticeShown());

  // A folder standing at the path is replaced by the file.
  std::filesystem::remove(path);
  // The stray file makes the folder non-empty, so it can't be removed by a plain directory
  // removal. Reading seven properties back afterwards proves that a regular notice took its place.
  testsupport::WriteFile(path + "/stray", "");
  Step(GDPR_SCREEN_SHOWN);
  EXPECT_EQ(Properties(path).size(), 7u);

  // A folder at the path reads as not shown, and goes.
  std::filesystem::remove(path);
  testsupport::WriteFile(path + "/stray", "");
  EXPECT_FALSE(manager_->isPIINoticeShown());
  EXPECT_FALSE(testsupport::Inspect(path).exists);
}

// The folder of the notice is a link to a directory elsewhere. The save must fail and log it, not
// follow the link and write there.
TEST_F(SigninStatesTest, ALinkAboveTheNoticeIsRefused) {
  testsupport::LogCapture log;
  const std::string path = WorkflowManager::piiNoticePath();
  const std::string folder = path.substr(0, path.rfind('/'));
  testsupport::TempDir elsewhere;
  // Creates the levels above the folder only, since `symlink` fails when the name is already
  // taken.
  std::filesystem::create_directories(std::filesystem::path(folder).parent_path());
  ASSERT_EQ(symlink(elsewhere.path().c_str(), folder.c_str()), 0) << folder;
  Step(GDPR_SCREEN_SHOWN);
  EXPECT_TRUE(log.contains("Save PII failed - File: " + path));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
  // A notice that couldn't be saved doesn't hold the user up; the workflow still goes on to the
  // main screen.
  EXPECT_EQ(manager_->getCurrentState(), SHOW_MAIN_SCREEN);
}

// Walks the gateway through its states: 1 while the child is still awaited, 2 once connected, 0
// when it is gone.
TEST_F(SigninStatesTest, TheMainScreenWaitsForTheElevatedChild) {
  record_->gatewayState = 1;
  Forget();
  for (int step = 0; step < 3; ++step) {
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(Step(SHOW_MAIN_SCREEN), SHOW_MAIN_SCREEN);
    // Each step waits its 500 ms (scaled) before the next shows the page again.
    EXPECT_GE(std::chrono::steady_clock::now() - before,
              platform::Timing::Real(std::chrono::milliseconds(500)));
  }
  // Other pages may be sent during these steps, so only exact `showMainScreen` messages are
  // counted, one for each of the three steps.
  Strings mains;
  for (const std::string& page : PageMessages()) {
    if (page == "showMainScreen")
      mains.push_back(page);
  }
  EXPECT_EQ(mains.size(), 3u);
  EXPECT_EQ(Calls("SurveyManager::startSurveyWorkflow").size(), 3u);
  EXPECT_TRUE(Calls("MessageGateway::sendInitMessage").empty());

  // Connected: the child gets its start, the proxy and the record.
  record_->gatewayState = 2;
  Forget();
  EXPECT_EQ(Step(SHOW_MAIN_SCREEN), DOWNLOAD_TVD_APPLICATION_XML);
  // The order counts: the init message comes first, then the proxy data, then packet 6.
  EXPECT_EQ(Calls("MessageGateway::send"),
            (Strings{"MessageGateway::sendInitMessage", "MessageGateway::sendProxyData",
                     "MessageGateway::sendPacket(6)"}));
  EXPECT_EQ(record_->packets().back().first, 6);

  // Gone: error 1 with the gateway's tag.
  record_->gatewayState = 0;
  record_->gatewayFailureTag = "-childExited";
  Forget();
  EXPECT_EQ(Step(SHOW_MAIN_SCREEN), SHOW_MAIN_SCREEN);
  EXPECT_EQ(Record().errorDetail, "OtherProcessInactive-childExited");
  EXPECT_EQ(Record().errorCodeText, "P1");

  // An administrator parent needs no child.
  manager_->clearError();
  // Together with clearing the error, this gives the last step a clean start after the failed one.
  manager_->setCurrentUIAction(UI_ACTION_NONE);
  // The gateway state is still 0, which was an error a moment ago. That the step now moves on
  // shows that an administrator's path doesn't depend on it.
  context_->isAdmin = true;
  EXPECT_EQ(Step(SHOW_MAIN_SCREEN), DOWNLOAD_TVD_APPLICATION_XML);
}

TEST_F(SigninStatesTest, OnlyAnInAppInstallerStartsItsOnboarding) {
  // A connected child lets the step run through, so that it doesn't stay waiting.
  record_->gatewayState = 2;
  context_->onboardingCarouselManager = context_->neighbours().makeOnboardingCarouselManager();
  for (const char* inApp : {"false", "true"}) {
    context_->config.setValue("isInAppInstaller", inApp);
    Forget();
    Step(SHOW_MAIN_SCREEN);
    // The flag is turned into a `std::string` because comparing the `const char*` values would
    // compare addresses. Only the start of the onboarding follows the flag; the carousel load
    // event below is expected in both rounds.
    EXPECT_EQ(Calls("OnboardingCarouselManager::startOnboardingWorkflow").size(),
              std::string(inApp) == "true" ? 1u : 0u);
    EXPECT_EQ(Calls("QEVWrapper::sendCarouselLoadEvent"),
              Strings{"QEVWrapper::sendCarouselLoadEvent(1)"});
  }
}

}  // namespace
