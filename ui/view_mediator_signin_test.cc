// The sign-in views' decisions over the recording web views and window, with
// the recording fakes of the core's interface: what each URL the sign-in view
// or the type-3 view reports does to the workflow, the profile, the views and
// the analytics. The real views against served pages are
// view_mediator_signin_gui_test.cc.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "analytics_wrappers/ingest_wrapper.h"
#include "analytics_wrappers/qev_wrapper.h"
#include "analytics_wrappers/testing/recording_analytics.h"
#include "api/records/workflow_states.h"
#include "api/testing/fake_application_context.h"
#include "nelvoutils/url_utils.h"
#include "platform/host_root.h"
#include "platform/opener.h"
#include "platform/web_view/local_resources.h"
#include "platform/web_view/main_thread.h"
#include "platform/web_view/testing/recording_web_view.h"
#include "testbed/support/build_paths.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/test_support.h"
#include "ui/testing/recording_window.h"
#include "ui/view_mediator_ui.h"

namespace {

using Strings = std::vector<std::string>;
using platform::web::RecordingWebView;

constexpr char kOrigin[] = "https://installer.talvo.example:8443";
constexpr int kCannotConnectToHost = -1004;
constexpr char kPelk[] = "https://qis.example/authorize?client_id=x";

std::string Encoded(std::string text) {
  EXPECT_TRUE(StringUtils::URLEncode(text));
  return text;
}

class SignInViewsTest : public ::testing::Test {
 protected:
  SignInViewsTest() {
    // The tests name a proxy where they mean one.
    for (const char* name : {"https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"})
      unsetenv(name);
    platform::web::MainThread::Adopt();
    coretest::InstallRecordingAnalytics(record_);
    platform::web::SetLocalResourceRoot(resources_.path());
    testsupport::WriteFile(
        resources_ / "translations/en_US.json",
        R"({"vdq.window.type3title":"Sign in","vdq.window.title":"{0} Installer",)"
        R"("vdq.error.proxy.connecting":"Connecting"})");
    auto window = std::make_unique<uitest::RecordingWindow>(record_);
    window_ = window.get();
    window_->type3Parent = &type3Parent_;
    context_.viewMediatorUIMac = std::move(window);
    context_.config.setValue("productName", "Vandry");
    context_.config.setValue("interceptOrigin", kOrigin);
    context_.locale = "en_US";
    record_->pelkUrl = kPelk;
    auto mediator = std::make_unique<ViewMediatorUI>(0, nullptr, factory_, [] { return 1.0f; });
    mediator_ = mediator.get();
    context_.viewMediator = std::move(mediator);
    context_.viewMediatorUIMac->loadTranslations(context_.locale);
    mediator_->createWebViews(&parent_, "vandry://resources/resources/index.html");
    record_->clearCalls();
  }
  ~SignInViewsTest() override {
    context_.viewMediator.reset();
    platform::web::SetLocalResourceRoot("");
    QEVWrapper::destroyInstance();
    IngestWrapper::destroyInstance();
  }

  RecordingWebView& SignInView() { return *factory_.views.at(1); }
  RecordingWebView& Type3View() { return *factory_.views.at(2); }
  IWorkflowManager& Workflow() { return *context_.workflowManager; }
  IUserProfile& Profile() { return *context_.userProfile; }
  // The sign-in view reports `url` loaded.
  void Loaded(const std::string& url) { SignInView().events.frameLoaded(url); }
  Strings Calls(const std::string& prefix) { return record_->callsStartingWith(prefix); }
  Strings Events() {
    Strings events = Calls("QEVWrapper::send");
    for (const auto& call : Calls("IngestWrapper::send"))
      events.push_back(call);
    return events;
  }
  // The page messages sent to the main view (queued for the main thread,
  // which is the test's).
  Strings PageMessages() {
    while (g_main_context_iteration(nullptr, false)) {
    }
    Strings names;
    for (const auto& call : factory_.views.at(0)->pageCalls)
      names.push_back(call.message);
    return names;
  }

  testsupport::TempDir resources_;
  platform::web::RecordingWebViewFactory factory_;
  platform::web::FixedParentView parent_{800, 600};
  platform::web::FixedParentView type3Parent_{500, 700};
  coretest::Record record_ = std::make_shared<coretest::CallRecord>();
  coretest::FakeApplicationContext context_{record_};
  uitest::RecordingWindow* window_ = nullptr;
  ViewMediatorUI* mediator_ = nullptr;
};

TEST_F(SignInViewsTest, StartingLoadsThePelkPageOrReportsWhyNot) {
  mediator_->socialSignIn.store(true);
  mediator_->startSignIn();
  EXPECT_EQ(SignInView().loads, Strings{kPelk});
  EXPECT_FALSE(mediator_->socialSignIn.load());
  EXPECT_EQ(Workflow().getCurrentScreen(), SPINNER_BETWEEN_WELCOME_PELK);
  EXPECT_EQ(Events(), (Strings{"QEVWrapper::sendServiceEvent(zeq-pelk-load-start)",
                               "IngestWrapper::sendEvent(zeq-pelk-load-start,PELK,load-start,"
                               "pelk-page,pelk)"}));
  EXPECT_EQ(Calls("Window::"), Strings{"Window::showMainView"});

  // No address: nothing loads, and the network error says why.
  record_->clearCalls();
  record_->pelkUrl = "";
  record_->pelkError = "url-empty";
  mediator_->startSignIn();
  EXPECT_EQ(SignInView().loads.size(), 1u);
  EXPECT_EQ(Calls("WorkflowManager::handleNetworkError"),
            Strings{"WorkflowManager::handleNetworkError(getPELKUrl-failed : url-empty)"});
}

TEST_F(SignInViewsTest, TheBrowserRoad) {
  mediator_->showSSOInfo.store(true);
  // No addresses: the browser road is left.
  mediator_->startSignIn();
  EXPECT_FALSE(mediator_->showSSOInfo.load());
  EXPECT_EQ(Workflow().getCurrentScreen(), SPINNER_BEFORE_WEBSSO_POLLING_SCREEN);
  EXPECT_TRUE(SignInView().loads.empty());
  EXPECT_EQ(Calls("WorkflowManager::handleNetworkError"),
            Strings{"WorkflowManager::handleNetworkError()"});
  EXPECT_EQ(Events(), (Strings{"QEVWrapper::sendServiceEvent(zeq-webSSO-getUrls-failed)",
                               "IngestWrapper::sendErrorEvent(zeq-webSSO-getUrls-failed,SSO,"
                               "sso-urls,704,kep,get-urls-failed,0)"}));
}

TEST_F(SignInViewsTest, ADeviceTokenCompletesTheSignInAndNeverReachesTheLog) {
  testsupport::LogCapture log;
  mediator_->startSignIn();
  for (const std::string& url : {std::string(kOrigin) + "/?device_token=tok-secret-1&state=s",
                                 std::string(kOrigin) + "/?code=c&device_token=tok-secret-1"}) {
    SCOPED_TRACE(url);
    Profile().deviceToken.clear();
    record_->clearCalls();
    Loaded(url);
    EXPECT_EQ(Profile().deviceToken, "tok-secret-1");
    EXPECT_EQ(Workflow().getCurrentState(), SIGNIN_COMPLETE);
    EXPECT_EQ(Workflow().getCurrentScreen(), SPINNER_AFTER_PELK_SCREEN);
    EXPECT_EQ(Calls("Window::"), Strings{"Window::showMainView"});
    EXPECT_TRUE(Calls("UserProfile::getDeviceTokenFromAuthCode").empty());
  }
  EXPECT_EQ(PageMessages().back(), "showSpinnerScreen");
  EXPECT_TRUE(log.contains("got device token: " + std::string(kOrigin) +
                           "/?device_token=<redacted>&state=s"));
  for (const auto& line : testsupport::LogCapture::messages())
    EXPECT_EQ(line.find("tok-secret-1"), std::string::npos) << line;
}

TEST_F(SignInViewsTest, ACodeIsExchangedForTheDeviceToken) {
  mediator_->showSSOInfo.store(true);
  record_->deviceTokenFromCode = "tok-from-code";
  Loaded(std::string(kOrigin) + "/?code=c+1&state=s");
  EXPECT_EQ(Calls("UserProfile::getDeviceTokenFromAuthCode"),
            Strings{"UserProfile::getDeviceTokenFromAuthCode(c+1)"});
  EXPECT_EQ(Profile().deviceToken, "tok-from-code");
  EXPECT_EQ(Workflow().getCurrentState(), SIGNIN_COMPLETE);
  EXPECT_EQ(Workflow().getCurrentScreen(), SPINNER_AFTER_WEBSSO_POLLING_SCREEN);
  EXPECT_TRUE(mediator_->showSSOInfo.load());
  EXPECT_EQ(Events(), Strings{"IngestWrapper::sendEvent(,<screen subcategory>,success,"
                              "device-token-from-auth-code,)"});

  // Refused: the browser road is left and the network error path taken.
  record_->clearCalls();
  record_->deviceTokenFromCode = "";
  Workflow().setCurrentState(SHOWING_SIGNIN_SCREEN);
  Loaded(std::string(kOrigin) + "/?code=c2");
  EXPECT_EQ(Workflow().getCurrentState(), SHOWING_SIGNIN_SCREEN);
  EXPECT_FALSE(mediator_->showSSOInfo.load());
  EXPECT_EQ(Calls("WorkflowManager::handleNetworkError"),
            Strings{"WorkflowManager::handleNetworkError()"});
  EXPECT_EQ(Events(), (Strings{"QEVWrapper::sendServiceEvent(zeq-webSSO-fetchTokenFromCode-failed)",
                               "IngestWrapper::sendErrorEvent(zeq-webSSO-fetchTokenFromCode-failed,"
                               "<screen subcategory>,device-token-from-auth-code,704,kep,"
                               "device-token-from-code-failed,0)"}));
}

TEST_F(SignInViewsTest, AnErrorInTheRedirectRestartsTheSignIn) {
  const std::string url = std::string(kOrigin) + "/?error=denied&reason=x";
  const std::string encoded = Encoded(url);
  struct Case {
    bool browser, social;
    Strings events;
  };
  const Case cases[] = {
      {true,
       false,
       {"QEVWrapper::sendServiceEventWithParams(zeq-webSSO-switchToPELK){errorParamValue=denied&"
        "reason=x;eventType=zeq-webSSO-switchToPELK}",
        "IngestWrapper::sendErrorEvent(zeq-webSSO-switchToPELK,SSO,signin,704,kep,denied&reason=x,"
        "0){vdq.loaded_url=" +
            encoded + "}"}},
      {false,
       true,
       {"QEVWrapper::sendServiceEventWithParams(zeq-PELK-error){errorParamValue=denied&reason=x;"
        "eventType=zeq-PELK-error}",
        "IngestWrapper::sendErrorEvent(zeq-PELK-error,PELK,signin,704,kep,denied&reason=x,0){"
        "event.value=social-pelk;vdq.loaded_url=" +
            encoded + "}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.browser);
    record_->clearCalls();
    mediator_->showSSOInfo.store(c.browser);
    mediator_->socialSignIn.store(c.social);
    Workflow().setCurrentState(SHOWING_SIGNIN_SCREEN);
    Loaded(url);
    EXPECT_EQ(Workflow().getCurrentState(), START_SIGNIN_WORKFLOW);
    EXPECT_FALSE(mediator_->showSSOInfo.load());
    EXPECT_EQ(Events(), c.events);
    EXPECT_EQ(Calls("Window::"), Strings{"Window::bringApplicationToFront"});
  }
}

TEST_F(SignInViewsTest, TheType3Window) {
  const std::string target = "https://sso.example/saml?a=1&b=2";
  EXPECT_TRUE(mediator_->handleLoadComplete(
      std::string(kOrigin) + "/type3?redirect_uri=" + Encoded(target), false));
  EXPECT_EQ(Workflow().getCurrentState(), SHOWING_TYPE3_SIGNIN_SCREEN);
  EXPECT_EQ(Workflow().getCurrentScreen(), SPINNER_BEFORE_PELK_TYPE3);
  ASSERT_EQ(factory_.views.size(), 3u);
  EXPECT_EQ(Type3View().loads, Strings{target});
  // Made, titled and still hidden: the window shows with the first page
  // outside the intercept origin.
  EXPECT_EQ(Calls("Window::"),
            (Strings{"Window::showMainView", "Window::setQisType3WindowTitle(Sign in)"}));
  Type3View().events.frameLoaded(target);
  EXPECT_EQ(Calls("Window::showQisType3Window").size(), 1u);
  EXPECT_EQ(mediator_->currentView(), 2);

  // A 401 there is the page's business; a warning is only logged.
  record_->clearCalls();
  Type3View().events.errorResponse(target, target, 401);
  Type3View().events.loadFailed(target, "https://sso.example/x.png", -1001);
  EXPECT_TRUE(Calls("WorkflowManager::").empty());

  Type3View().events.frameLoaded(std::string(kOrigin) + "/?device_token=tok-3&x=1");
  EXPECT_EQ(Profile().deviceToken, "tok-3");
  EXPECT_EQ(Workflow().getCurrentState(), SIGNIN_COMPLETE);
  EXPECT_EQ(Workflow().getCurrentScreen(), SPINNER_AFTER_PELK_TYPE3);
  EXPECT_EQ(Calls("Window::hideQisType3Window").size(), 1u);
  EXPECT_EQ(mediator_->currentView(), 0);
}

TEST_F(SignInViewsTest, Type3LoadErrors) {
  auto open = [&] {
    record_->clearCalls();
    mediator_->handleLoadComplete(std::string(kOrigin) + "/type3?redirect_uri=https%3A%2F%2Fs.x",
                                  false);
    Workflow().setCurrentState(SHOWING_TYPE3_SIGNIN_SCREEN);
  };
  // A host that cannot be reached through the proxy: error 212 and sign-in
  // again.
  {
    testsupport::ScopedEnvironmentVariable proxy("https_proxy", "http://proxy.example:3128");
    open();
    Type3View().events.loadFailed("", "https://s.x/", kCannotConnectToHost);
  }
  EXPECT_EQ(Calls("WorkflowManager::handleError"), Strings{"WorkflowManager::handleError(212,1)"});
  EXPECT_EQ(Workflow().getCurrentState(), START_SIGNIN_WORKFLOW);
  // In its error state the view ignores later reports.
  Type3View().events.frameLoaded(std::string(kOrigin) + "/?device_token=late");
  EXPECT_EQ(Profile().deviceToken, "");
  // Reached directly, it is unreachable: the network error.
  open();
  Type3View().events.loadFailed("", "https://s.x/", kCannotConnectToHost);
  EXPECT_TRUE(Calls("WorkflowManager::handleError").empty());
  EXPECT_EQ(Calls("WorkflowManager::handleNetworkError"),
            Strings{"WorkflowManager::handleNetworkError(qisType3HtmlLoadError)"});

  // An untrusted certificate: the dialog names the origin, and the next
  // attempt goes through the browser.
  open();
  mediator_->showSSOInfo.store(false);
  Type3View().events.loadFailed("", "https://s.x:9443/login?a=1", -1202);
  EXPECT_EQ(Calls("WorkflowManager::showErrorAlert"),
            Strings{"WorkflowManager::showErrorAlert(vdq.error.qis.insecureUrl,1,704,https://"
                    "s.x,,,0,,0,)"});
  EXPECT_EQ(Workflow().sharedState().errorDetail, "-1202");
  EXPECT_EQ(Workflow().sharedState().failedUrl,
            std::string("vdq.error.qis.insecureUrl : https://s.x").substr(0, 22));
  EXPECT_TRUE(mediator_->showSSOInfo.load());
  EXPECT_EQ(Workflow().getCurrentState(), START_SIGNIN_WORKFLOW);

  // Anything else: the network error, with the view's address.
  open();
  mediator_->showSSOInfo.store(false);
  Type3View().events.errorResponse("", "https://s.x/", 500);
  EXPECT_EQ(Calls("IngestWrapper::sendErrorEvent"),
            Strings{"IngestWrapper::sendErrorEvent(,PELK,signin,704,kep,qisType3HtmlLoadError,"
                    "500){event.value=https://s.x/}"});
  EXPECT_EQ(Calls("WorkflowManager::handleNetworkError"),
            Strings{"WorkflowManager::handleNetworkError(qisType3HtmlLoadError)"});
}

TEST_F(SignInViewsTest, SocialSignInThroughTheBrowser) {
  testsupport::LogCapture log;
  const std::string internal = "https://qis.example/social/wait";
  Loaded(std::string(kOrigin) + "/delegation_start?internal_url=" + Encoded(internal) +
         "&external_url=" + Encoded("file:///etc/passwd"));
  EXPECT_TRUE(mediator_->socialSignIn.load());
  EXPECT_EQ(SignInView().loads, Strings{internal});
  EXPECT_TRUE(log.contains("The social sign-in's external address is no web address; not opened"));
  EXPECT_EQ(Events(), (Strings{"QEVWrapper::sendServiceEvent(zeq-pelk-social-start)",
                               "IngestWrapper::sendEvent(zeq-pelk-social-start,PELK,load-start,"
                               "pelk-page,social-pelk)"}));

  // The end with a page to show, and without one (sign-in starts again).
  record_->clearCalls();
  Loaded(std::string(kOrigin) + "/delegation_end?internal_url=" + Encoded(internal + "/done"));
  EXPECT_EQ(SignInView().loads.back(), internal + "/done");
  EXPECT_EQ(Calls("Window::"),
            (Strings{"Window::showMainView", "Window::bringApplicationToFront"}));
  EXPECT_TRUE(Calls("UserProfile::getPELKUrl").empty());
  record_->clearCalls();
  Loaded(std::string(kOrigin) + "/delegation_end");
  EXPECT_EQ(Calls("UserProfile::getPELKUrl").size(), 1u);
  EXPECT_EQ(SignInView().loads.back(), kPelk);

  // A failure in the browser: the dialog, and sign-in again.
  record_->clearCalls();
  Loaded(std::string(kOrigin) + "/delegation_error");
  EXPECT_EQ(Calls("WorkflowManager::showErrorAlert"),
            Strings{"WorkflowManager::showErrorAlert(vdq.error.qis.socialSignIn,1,,,,,0,,0,)"});
  EXPECT_EQ(Workflow().getCurrentState(), START_SIGNIN_WORKFLOW);
}

TEST_F(SignInViewsTest, OrdinaryPagesUnidentifiedRedirectsAndLoadErrors) {
  // A page of the flow shows the sign-in view, unless the quit confirmation
  // is up.
  EXPECT_TRUE(mediator_->handleLoadComplete(kPelk, false));
  EXPECT_EQ(Workflow().getCurrentScreen(), PELK_SCREEN);
  EXPECT_EQ(Calls("Window::showQisView").size(), 1u);
  Workflow().modifySharedState([](WorkflowSharedState& state) { state.quitConfirmationShown = 1; });
  EXPECT_TRUE(mediator_->handleLoadComplete(kPelk, false));
  EXPECT_EQ(Calls("Window::showQisView").size(), 1u);
  EXPECT_FALSE(mediator_->handleLoadComplete(kPelk, true));

  // The origin's icon is no redirect; another address there is reported.
  record_->clearCalls();
  EXPECT_FALSE(mediator_->handleLoadComplete(std::string(kOrigin) + "/favicon.ico", false));
  EXPECT_TRUE(Events().empty());
  EXPECT_FALSE(mediator_->handleLoadComplete(std::string(kOrigin) + "/other", false));
  EXPECT_EQ(Calls("IngestWrapper::sendErrorEvent"),
            Strings{"IngestWrapper::sendErrorEvent(zeq-unidentified-nelvo-redirect,PELK,signin,"
                    "704,kep,unidentified-nelvo-redirect:" +
                    Encoded(std::string(kOrigin) + "/other") + ",0){event.value=pelk}"});
  // A look-alike host is an ordinary page, never a result.
  EXPECT_TRUE(mediator_->handleLoadComplete(
      "https://installer.talvo.example.attacker.example:8443/?device_token=evil", false));
  EXPECT_EQ(Profile().deviceToken, "");

  // A load error: the page's icon as an error is a load error of its type
  // (through the proxy, one that cannot connect asks for the proxy's
  // credentials); the view then ignores what comes, its own failures too.
  record_->clearCalls();
  {
    testsupport::ScopedEnvironmentVariable proxy("https_proxy", "http://proxy.example:3128");
    SignInView().events.loadFailed("", std::string(kOrigin) + "/favicon.ico", kCannotConnectToHost);
  }
  EXPECT_EQ(Calls("WorkflowManager::handleError"), Strings{"WorkflowManager::handleError(212,1)"});
  EXPECT_EQ(Workflow().getCurrentState(), START_SIGNIN_WORKFLOW);
  Loaded(std::string(kOrigin) + "/?device_token=late");
  EXPECT_EQ(Profile().deviceToken, "");
  SignInView().events.loadFailed(kPelk, kPelk, -1);
  SignInView().events.errorResponse("", kPelk, 500);
  EXPECT_EQ(Calls("WorkflowManager::handleError").size(), 1u);
  EXPECT_TRUE(Calls("WorkflowManager::handleNetworkError").empty());
  // Sign-in again clears the error state.
  mediator_->startSignIn();
  Loaded(std::string(kOrigin) + "/?device_token=t2");
  EXPECT_EQ(Profile().deviceToken, "t2");

  // Any other failure, and a host that refuses a direct connection: the
  // network error, once for each failed load.
  for (int code : {503, kCannotConnectToHost}) {
    SCOPED_TRACE(code);
    record_->clearCalls();
    mediator_->startSignIn();
    if (code == 503)
      SignInView().events.errorResponse("", kPelk, code);
    else
      SignInView().events.loadFailed("", kPelk, code);
    SignInView().events.loadFailed("", kPelk, -1);
    EXPECT_EQ(Calls("WorkflowManager::handleNetworkError"),
              Strings{"WorkflowManager::handleNetworkError(qisHtmlLoadError)"});
    EXPECT_EQ(Calls("IngestWrapper::sendErrorEvent"),
              Strings{"IngestWrapper::sendErrorEvent(,PELK,signin,704,kep,qisHtmlLoadError," +
                      std::to_string(code) + "){event.value=" + kPelk + "}"});
    EXPECT_TRUE(Calls("WorkflowManager::handleError").empty());
  }
}

// A cancelled load of the sign-in page is followed by nothing else from the
// view: it takes the load-error road (whose network-error handling signs in
// again) once, wherever the page lives, even on the intercept origin's own
// host. A cancelled part of a page is left to the page.
TEST_F(SignInViewsTest, ACancelledSignInPageTakesTheLoadErrorRoad) {
  constexpr int kCancelled = -999;
  const std::string onOrigin = std::string(kOrigin) + "/qis/authorize/v1?client_id=x";
  for (const std::string& page : {std::string(kPelk), onOrigin}) {
    SCOPED_TRACE(page);
    record_->pelkUrl = page;
    mediator_->startSignIn();
    record_->clearCalls();
    SignInView().events.loadFailed(page, page + "/logo.png", kCancelled);
    EXPECT_TRUE(Calls("WorkflowManager::handleNetworkError").empty());

    SignInView().events.loadFailed(page, page, kCancelled);
    SignInView().events.loadFailed(page, page, kCancelled);
    EXPECT_EQ(Calls("WorkflowManager::handleNetworkError"),
              Strings{"WorkflowManager::handleNetworkError(qisHtmlLoadError)"});
    const Strings errors = Calls("IngestWrapper::sendErrorEvent");
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(),
              "IngestWrapper::sendErrorEvent(,PELK,signin,704,kep,qisHtmlLoadError,-999)"
              "{event.value=" +
                  page + "}");
    Loaded(std::string(kOrigin) + "/?device_token=late");
    EXPECT_EQ(Profile().deviceToken, "");
  }
  // Signing in again loads the page afresh.
  mediator_->startSignIn();
  Loaded(std::string(kOrigin) + "/?device_token=t3");
  EXPECT_EQ(Profile().deviceToken, "t3");
}

// The social sign-in's start names an external address for the user's
// browser; it comes from a redirect, so the desktop's opener (here the
// recorder) gets web addresses only.
class SocialSignInOpenerTest : public SignInViewsTest {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "the opener starts as the console user: needs root";
    ASSERT_TRUE(opener_.LayOut(dir_.path(), build_paths::kOpenerRecorder));
    platform::SetRootForTesting(dir_ / "root");
    platform::SetOpenerProgram(opener_.path());
    console_ = std::make_unique<testsupport::ScopedConsoleUser>(
        testsupport::NobodyWithHome(opener_.home()));
  }
  void TearDown() override {
    console_.reset();
    platform::SetOpenerProgram("");
    platform::SetRootForTesting("");
  }
  void Start(const std::string& external) {
    Loaded(std::string(kOrigin) + "/delegation_start?internal_url=" +
           Encoded("https://qis.example/social/wait") + "&external_url=" + Encoded(external));
  }

  testsupport::TempDir dir_;
  testsupport::OpenerRecorder opener_;
  std::unique_ptr<testsupport::ScopedConsoleUser> console_;
};

TEST_F(SocialSignInOpenerTest, OnlyAWebAddressReachesTheOpener) {
  for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "-x", "--help",
                              "ftp://files.example/x", "vandry://resources/x", ""})
    Start(refused);
  const std::string web = "https://social.example/start?state=a%2Bb";
  Start(web);
  // Each opener runs on its own: once the one web address is there, it is the
  // only line.
  EXPECT_EQ(opener_.Lines(1), Strings{"65534 " + web});
}

}  // namespace
