// The windowed mediator over the recording web views and the recording window,
// with recording fakes of the core's interface: what the page gets, what the
// window and the workflow are asked, and what the page's messages do.
#include "ui/view_mediator_ui.h"

#include <dlfcn.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <json/json.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "analytics_wrappers/ingest_wrapper.h"
#include "analytics_wrappers/qev_wrapper.h"
#include "analytics_wrappers/testing/recording_analytics.h"
#include "api/records/workflow_states.h"
#include "api/testing/fake_application_context.h"
#include "nelvoutils/known_folders.h"
#include "nelvoutils/log_levels.h"
#include "platform/file_io.h"
#include "platform/timing.h"
#include "platform/web_view/local_resources.h"
#include "platform/web_view/main_thread.h"
#include "platform/web_view/testing/recording_web_view.h"
#include "testbed/support/build_paths.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/test_support.h"
#include "ui/testing/recording_window.h"

namespace {

using Strings = std::vector<std::string>;
using platform::web::RecordingWebView;

constexpr char kPage[] = "vandry://resources/resources/index.html";

Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << errors << " in " << text;
  return value;
}

// The context owns both the recording window and the mediator; window_ and mediator_ only point at
// them. What the fakes are asked goes into the one shared record_, while messages to the page are
// kept by the web view itself, so record_->clearCalls() does not drop them.
class WindowedMediatorTest : public ::testing::Test {
 protected:
  WindowedMediatorTest() {
    platform::web::MainThread::Adopt();
    coretest::InstallRecordingAnalytics(record_);
    platform::web::SetLocalResourceRoot(resources_.path());
    // The file has to exist before Make, which loads it. The names in braces are filled in by the
    // mediator, and the key ending in .stage is the one taken when the environment is stage.
    Translations("en_US",
                 R"({"vdq.window.title":"{appName} Installer",)"
                 R"("vdq.window.title.inAppInstaller":"Get {appName}",)"
                 R"("vdq.url.learnMore":"https://help.example/{productName}",)"
                 R"("vdq.url.learnMore.stage":"https://stage.help.example/{productName}"})");
    auto window = std::make_unique<uitest::RecordingWindow>(record_);
    window_ = window.get();
    context_.viewMediatorUIMac = std::move(window);
    context_.config.setValue("productName", "Vandry");
    context_.config.setValue("sapCode", "svdc");
    context_.config.setValue("environment", "prod");
    context_.locale = "en_US";
  }
  ~WindowedMediatorTest() override {
    // The mediator goes first, while the resource root and the analytics singletons are still in
    // place. These are process-wide and would otherwise carry over into the next test.
    context_.viewMediator.reset();
    platform::web::SetLocalResourceRoot("");
    QEVWrapper::destroyInstance();
    IngestWrapper::destroyInstance();
  }

  void Translations(const std::string& locale, const std::string& json) {
    testsupport::WriteFile(resources_ / ("translations/" + locale + ".json"), json);
  }

  // The mediator, as the context makes it: translations loaded for the
  // context's locale, the views made in a window of 800 × 600.
  ViewMediatorUI& Make(char** argv = nullptr, int argc = 0) {
    // The scale is read through the lambda when it is asked for, so a test can change scale_ after
    // Make and the next message to the page shows it.
    auto mediator =
        std::make_unique<ViewMediatorUI>(argc, argv, factory_, [this] { return scale_; });
    mediator_ = mediator.get();
    context_.viewMediator = std::move(mediator);
    // The context's own string is passed by reference, so a fallback to another locale shows in
    // context_.locale afterwards.
    context_.viewMediatorUIMac->loadTranslations(context_.locale);
    mediator_->createWebViews(&parent_, kPage);
    record_->clearCalls();
    return *mediator_;
  }

  // Views are numbered in the order they were made: 0 the page, 1 the sign-in view, and 2 the
  // type-3 view once a test opens it. Before Make there are none and at() throws.
  RecordingWebView& MainView() { return *factory_.views.at(0); }
  RecordingWebView& SignInView() { return *factory_.views.at(1); }
  // The page plays: a message as the page's script sends it.
  void FromPage(const std::string& name, const std::string& data = "") {
    MainView().events.scriptObjectCalled("messageFromHtml", {name, data});
  }
  // The messages the page got, by name (page calls are queued for the main
  // thread, which is the test's).
  Strings PageNames() {
    // Runs the default context without blocking until nothing is ready, so messages posted while
    // earlier ones run are delivered too.
    while (g_main_context_iteration(nullptr, false)) {
    }
    // The list covers the whole test, not just the messages since the last call.
    Strings names;
    for (const auto& call : MainView().pageCalls)
      names.push_back(call.message);
    return names;
  }
  std::string PageData(const std::string& name) {
    PageNames();
    // The first message of that name wins; a test that wants a later one has to search pageCalls
    // from the end.
    for (const auto& call : MainView().pageCalls)
      if (call.message == name)
        return call.data;
    ADD_FAILURE() << name << " was not sent";
    return "";
  }
  Strings Calls(const std::string& prefix) { return record_->callsStartingWith(prefix); }

  testsupport::TempDir resources_;
  platform::web::RecordingWebViewFactory factory_;
  platform::web::FixedParentView parent_{800, 600};
  coretest::Record record_ = std::make_shared<coretest::CallRecord>();
  coretest::FakeApplicationContext context_{record_};
  uitest::RecordingWindow* window_ = nullptr;
  ViewMediatorUI* mediator_ = nullptr;
  float scale_ = 1;
};

TEST_F(WindowedMediatorTest, PageMessagesAreHandledHereInTheBaseOrInTheElevatedProcess) {
  // The line "Processing message from view" is the sign that a message reached the base body;
  // together with the recorded gateway calls it tells the routes apart.
  testsupport::LogCapture log;
  Make();
  auto& workflow = *context_.workflowManager;

  // The mediator's own messages stay here in every state.
  workflow.setCurrentState(INSTALL_TVD);  // runs only with administrator rights
  FromPage("topNavDragStart");
  FromPage("topNavDoubleClick");
  FromPage("vdLogoClick");
  EXPECT_EQ(Calls("Window::"), Strings({"Window::OnTopNavDragStart", "Window::zoomWindow"}));
  EXPECT_EQ(Calls("IngestWrapper::sendEvent"),
            Strings({std::string("IngestWrapper::sendEvent(,") + coretest::kScreenSubcategory +
                     ",click,vdlogo,)"}));

  // Those always handled in this process reach the base body, even while the
  // elevated process runs the workflow: they open things for the user.
  log.clear();
  for (const char* name : {"openurl", "openFileURL", "surveyRendered", "summaryContinueClicked"})
    FromPage(name, "x");
  EXPECT_EQ(log.messagesAt(nelvo::kLogTrace),
            Strings({"Processing message from view: openurl data:x",
                     "Processing message from view: openFileURL data:x",
                     "Processing message from view: surveyRendered data:x",
                     "Processing message from view: summaryContinueClicked data:x"}));
  EXPECT_TRUE(Calls("MessageGateway::").empty());

  // Any other goes to the elevated process while an administrator-only state
  // runs in a process without administrator rights...
  log.clear();
  FromPage("retryClicked", "{}");
  EXPECT_EQ(Calls("MessageGateway::"),
            Strings({"MessageGateway::sendViewMediatorMessage(retryClicked,{},1)"}));
  EXPECT_TRUE(log.messagesAt(nelvo::kLogTrace).empty());
  // ... and to the base body otherwise.
  record_->clearCalls();
  // The state is still INSTALL_TVD, so only the administrator rights have changed. The cancel
  // message then tries the other half of the condition: no rights, but a state that does not need
  // them.
  context_.isAdmin = true;
  FromPage("retryClicked", "{}");
  context_.isAdmin = false;
  workflow.setCurrentState(SHOW_MAIN_SCREEN);
  FromPage("cancelButtonClicked", "{}");
  EXPECT_TRUE(Calls("MessageGateway::").empty());
  EXPECT_EQ(log.messagesAt(nelvo::kLogTrace),
            Strings({"Processing message from view: retryClicked data:{}",
                     "Processing message from view: cancelButtonClicked data:{}"}));

  // The quit answer disables the close button first, then goes on.
  record_->clearCalls();
  FromPage("quitConfirmationYesClicked", "{}");
  EXPECT_EQ(Calls("Window::"), Strings({"Window::setCloseButtonEnabled(main,0)"}));
  EXPECT_EQ(log.messagesAt(nelvo::kLogTrace).back(),
            "Processing message from view: quitConfirmationYesClicked data:{}");
}

TEST_F(WindowedMediatorTest, DialogTimeCountsFromTheDialogToTheAnswerOnce) {
  // Sleeps and clock readings go through Timing, so the 40 seconds below are its scaled seconds
  // and not 40 seconds of waiting.
  platform::Timing::SetScaleForTesting(0.01);
  Make();
  const int64_t before = platform::Timing::NowMs();
  mediator_->sendMessageToView("showErrorAlert", "{}");
  EXPECT_EQ(Calls("Window::"),
            Strings({"Window::showMainView", "Window::bringApplicationToFront"}));
  platform::Timing::Sleep(std::chrono::seconds(40));
  FromPage("retryClicked", "{}");
  const int64_t elapsedSeconds = (platform::Timing::NowMs() - before) / 1000;
  // The sleep gives the lower bound, and the span from before the dialog to after the answer the
  // upper one. With before at 1000 and a later reading of 41900, elapsedSeconds is 40900 / 1000 =
  // 40, so a total of 40 passes both checks.
  EXPECT_GE(mediator_->dialogTotalSeconds(), 40);
  EXPECT_LE(mediator_->dialogTotalSeconds(), elapsedSeconds);
  const int32_t total = mediator_->dialogTotalSeconds();
  platform::Timing::Sleep(std::chrono::seconds(5));
  // The first answer ended the count, so this one finds no dialog open and the five seconds are
  // not added.
  FromPage("retryClicked", "{}");
  EXPECT_EQ(mediator_->dialogTotalSeconds(), total);
  EXPECT_EQ(PageNames(), Strings({"showErrorAlert"}));

  // The quit dialog over the product's own installation starts no clock; it
  // puts the main page in front, the type-3 window away.
  record_->clearCalls();
  context_.workflowManager->setCurrentState(INSTALLING_ASYNC_PRODUCT);
  mediator_->sendMessageToView("showQuitConfirmation", "{}");
  EXPECT_EQ(Calls("Window::"), Strings({"Window::hideQisType3Window", "Window::showMainView",
                                        "Window::bringApplicationToFront"}));
  EXPECT_EQ(mediator_->currentView(), 0);
  platform::Timing::Sleep(std::chrono::seconds(5));
  FromPage("quitConfirmationNoClicked", "{}");
  EXPECT_EQ(mediator_->dialogTotalSeconds(), total);
}

// The page gets the overall progress instead: the shares change nothing it
// sees, each part's report becomes one update.
TEST_F(WindowedMediatorTest, ProgressMessagesNeverReachThePage) {
  Make();
  mediator_->updateTVDProgress(40);
  mediator_->updateInstallWeightage("{}");
  mediator_->updateProductExtractProgress();
  mediator_->showProgressScreen();
  // Four calls give three messages: updateInstallWeightage sends none, and the two updateProgress
  // entries come from the two progress reports.
  EXPECT_EQ(PageNames(), Strings({"updateProgress", "updateProgress", "showProgressScreen"}));
}

TEST_F(WindowedMediatorTest, TheFirstReadyPageStartsTheWorkflowOnceAndAReloadNever) {
  Make();
  FromPage("documentReady");
  FromPage("documentReady");
  EXPECT_EQ(Calls("WorkflowManager::StartWorkflow"), Strings({"WorkflowManager::StartWorkflow"}));
  EXPECT_EQ(PageNames(),
            Strings({"initialize", "showSpinnerScreen", "initialize", "showSpinnerScreen"}));
  // The parentheses select the vector constructor that takes a count and a value: two equal
  // entries, one for each documentReady. Unlike the workflow start, the launch events are sent
  // again on a reload.
  EXPECT_EQ(Calls("QEVWrapper::sendServiceEvent"),
            Strings(2, "QEVWrapper::sendServiceEvent(zeq-ui-launch)"));
  EXPECT_EQ(Calls("IngestWrapper::sendEvent"),
            Strings(2, "IngestWrapper::sendEvent(zeq-ui-launch,Boot Strap,success,binary,)"));
  EXPECT_EQ(Calls("Window::"),
            Strings({"Window::bringApplicationToFront", "Window::showMainView",
                     "Window::showWindow(Vandry Installer)", "Window::bringApplicationToFront",
                     "Window::showMainView", "Window::showWindow(Vandry Installer)"}));
}

TEST_F(WindowedMediatorTest, AnExpiredPageIsReinitialisedWithoutStartingTheWorkflow) {
  Make();
  FromPage("documentExpired");
  EXPECT_EQ(PageNames(), Strings({"reinitialize", "showSpinnerScreen"}));
  EXPECT_TRUE(Calls("WorkflowManager::StartWorkflow").empty());
  EXPECT_TRUE(Calls("QEVWrapper::").empty());
}

TEST_F(WindowedMediatorTest, InitialDataCarriesTheRunsFactsWithTheirKinds) {
  context_.locale = "de_DE";  // no file: the translations fall back
  context_.isTestWorkflow = true;
  context_.installSource = 0;
  context_.config.setValue("environment", "stage");
  record_->surveyTestMode = true;
  scale_ = 2;
  Make();
  FromPage("documentReady");
  // Some answers are the strings "true" and "false", others JSON booleans. A Json::Value compares
  // equal only when the type matches too, and a missing member reads as null, so each check fixes
  // presence, kind and value.
  const Json::Value data = Parse(PageData("initialize"));
  EXPECT_EQ(data["applicationName"], "Vandry");
  EXPECT_EQ(data["sapCode"], "SVDC");
  EXPECT_EQ(data["platform"], "mac");
  EXPECT_EQ(data["isHighDpi"], "true");
  EXPECT_EQ(data["locale"], "en_US");
  EXPECT_EQ(data["isTestWorkflow"], "true");
  EXPECT_EQ(data["environment"], "STAGE");
  EXPECT_EQ(data["autoDeleteAfterInstall"], "true");
  EXPECT_EQ(data["localizationStringMap"]["vdq.window.title"], "{appName} Installer");
  EXPECT_EQ(data["isVDDOnly"], true);
  EXPECT_EQ(data["inAppInstaller"], false);
  EXPECT_EQ(data["surveyTestFlag"], true);
  EXPECT_EQ(data.size(), 12u);  // no autopilot member without its file

  // The kinds of the other answers.
  scale_ = 1;
  // Changed on the living mediator without another Make: the facts are gathered anew for the next
  // message, not kept from the first one.
  context_.isTestWorkflow = false;
  context_.installSource = 5;
  context_.config.setValue("sapCode", "PHSP");
  FromPage("documentExpired");
  const Json::Value again = Parse(PageData("reinitialize"));
  EXPECT_EQ(again["isHighDpi"], "false");
  EXPECT_EQ(again["isTestWorkflow"], "false");
  EXPECT_EQ(again["autoDeleteAfterInstall"], "false");
  EXPECT_EQ(again["isVDDOnly"], false);

  // A test bundle's page is told that its autopilot file is there.
  testsupport::WriteFile(resources_ / "resources/autopilot.json", "{}");
  FromPage("documentExpired");
  PageNames();
  const auto& calls = MainView().pageCalls;
  // This is the second reinitialize; PageData would return the first, which was sent before the
  // file existed.
  const auto last = std::find_if(calls.rbegin(), calls.rend(),
                                 [](const auto& call) { return call.message == "reinitialize"; });
  ASSERT_NE(last, calls.rend());
  EXPECT_EQ(Parse(last->data)["autopilot"], "true");
}

TEST_F(WindowedMediatorTest, TheWindowTitleComesFromTheTranslationsOrFallsBack) {
  // The rows show that each placeholder of a text is replaced, that an in-app installer takes its
  // own key, that an empty title counts as none, and that an in-app installer without its own key
  // does not use vdq.window.title but "Talvo" and the product name.
  struct Case {
    std::string translations;
    bool inApp;
    std::string title;
  } cases[] = {
      {R"({"vdq.window.title":"{appName} and {appName}"})", false, "Vandry and Vandry"},
      {R"({"vdq.window.title":"x","vdq.window.title.inAppInstaller":"Get {appName}"})", true,
       "Get Vandry"},
      {R"({"vdq.window.title":""})", false, "Talvo Vandry"},
      {R"({"vdq.window.title":"x"})", true, "Talvo Vandry"},
  };
  context_.config.setValue("productName", "Vandry");
  Make();
  for (const Case& c : cases) {
    Translations("en_US", c.translations);
    context_.config.setValue("isInAppInstaller", c.inApp ? "true" : "false");
    std::string locale = "en_US";
    mediator_->loadTranslations(locale);
    std::string title;
    mediator_->getInitialUIData(title);
    EXPECT_EQ(title, c.title) << c.translations;
  }
  // An in-app installer without its title names the product.
  context_.config.setValue("productName", "Photo");
  // The last row is still in force, in-app and without an in-app title, so only the product name
  // differs from its result.
  std::string title;
  mediator_->getInitialUIData(title);
  EXPECT_EQ(title, "Talvo Photo");
}

TEST_F(WindowedMediatorTest, AMissingOrUnsafeLocaleFallsBackToEnglish) {
  Translations("fr_FR", R"({"vdq.window.title":"Installer"})");
  std::remove((resources_ / "translations/fr_FR.json").c_str());
  // This lies one level above translations, just where "../x" with .json appended would lead. If
  // the name were followed, the title would read "outside", so the check tells a refusal from a
  // file that is merely missing.
  testsupport::WriteFile(resources_ / "x.json", R"({"vdq.window.title":"outside"})");
  context_.locale = "fr_FR";
  Make();
  EXPECT_EQ(context_.locale, "en_US");
  EXPECT_EQ(mediator_->getLocalizedString("vdq.window.title"), "{appName} Installer");

  std::string unsafe = "../x";
  mediator_->loadTranslations(unsafe);
  EXPECT_EQ(unsafe, "en_US");
  EXPECT_EQ(mediator_->getLocalizedString("vdq.window.title"), "{appName} Installer");

  // Without the English file, every text is empty.
  std::remove((resources_ / "translations/en_US.json").c_str());
  std::string german = "de_DE";
  mediator_->loadTranslations(german);
  // The texts loaded earlier do not stay in place when both the wanted file and the English one
  // are missing.
  EXPECT_EQ(mediator_->getLocalizedString("vdq.window.title"), "");
}

TEST_F(WindowedMediatorTest, LocalizedUrlsFollowTheEnvironmentAndNameTheProduct) {
  Make();
  // {productName} is filled with the product code in upper case, SVDC, and not with the
  // productName setting, which is Vandry.
  EXPECT_EQ(mediator_->getLocalizedUrl("learnMore"), "https://help.example/SVDC");
  context_.config.setValue("environment", "stage");
  // The environment is looked up at the call, and stage turns the key vdq.url.learnMore into
  // vdq.url.learnMore.stage.
  EXPECT_EQ(mediator_->getLocalizedUrl("learnMore"), "https://stage.help.example/SVDC");
  EXPECT_EQ(mediator_->getLocalizedUrl("missing"), "");
  EXPECT_EQ(mediator_->getLocalizedString("absent"), "");
}

TEST_F(WindowedMediatorTest, OnlyAnUnreachableRemotePageRaisesTheNetworkError) {
  testsupport::LogCapture log;
  Make();
  const std::string remote = "http://installer.test/index.html";
  // The arguments are the address of the main page, the address that failed and the code. This
  // call meets all the conditions of the network error: both addresses are equal, the page is
  // remote and the code is -1004.
  MainView().events.loadFailed(remote, remote, -1004);
  EXPECT_EQ(Calls("Window::"), Strings({"Window::showMainView"}));
  EXPECT_EQ(Calls("WorkflowManager::handleError"),
            Strings({"WorkflowManager::handleError(212,1)"}));

  record_->clearCalls();
  // Each of these three breaks one condition, so no call may be recorded, neither the switch to
  // the main view nor handleError.
  MainView().events.loadFailed(kPage, kPage, -1004);    // the bundle's own page
  MainView().events.loadFailed(remote, remote, -1001);  // another failure
  MainView().events.loadFailed(remote, "http://installer.test/a.png", -1004);  // a warning
  EXPECT_TRUE(record_->calls().empty());
  // The log was not cleared with the record, so the failure from the first half leads the list.
  // The type is 1 for code -1004 and 2 for -1001.
  EXPECT_EQ(log.messagesAt(nelvo::kLogError),
            Strings({"Error in main html type: 1 url: " + remote + " code:-1004",
                     "Error in main html type: 1 url: " + std::string(kPage) + " code:-1004",
                     "Error in main html type: 2 url: " + remote + " code:-1001"}));
  EXPECT_EQ(log.messagesAt(nelvo::kLogWarn),
            Strings({"Warning in Main View: Main Url: " + remote +
                     " , Error in loading Url: http://installer.test/a.png type: 1 code:-1004"}));
}

TEST_F(WindowedMediatorTest, ThePagesLogAndToastMessagesReachTheLogAndTheAnalytics) {
  testsupport::LogCapture log;
  Make();
  // The text holds printf conversions on purpose: it has to be logged as data, since as a format
  // %s and %n would use arguments that were not passed.
  FromPage("logMessage", "50% done %s %n");
  const auto lines = log.snapshot();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().level, nelvo::kLogTrace);
  EXPECT_EQ(lines.back().subComponent, "MainJs");
  EXPECT_EQ(lines.back().message, "50% done %s %n");

  FromPage("sendToastAnalytics", "not json");
  EXPECT_TRUE(Calls("IngestWrapper::sendEvent").empty());
  EXPECT_EQ(log.messagesAt(nelvo::kLogError),
            Strings({"Inside sendToastAnalytics, json data parsing FAILURE"}));

  FromPage(
      "sendToastAnalytics",
      R"({"event.value":"v","event.type":"click","event.subType":"toast","content.action":"later"})");
  FromPage("sendToastAnalytics", R"({"event.type":"render","event.subType":"toast"})");
  // A missing event.value leaves the last field empty, as in the second event, and content.action
  // is added only when the page sent it.
  EXPECT_EQ(Calls("IngestWrapper::sendEvent"),
            Strings({"IngestWrapper::sendEvent(,Boot Strap,click,toast,v){content.action=later}",
                     "IngestWrapper::sendEvent(,Boot Strap,render,toast,)"}));
}

TEST_F(WindowedMediatorTest, ProxyCredentialsReachEveryView) {
  Make();
  ASSERT_EQ(factory_.views.size(), 2u);
  mediator_->setProxyCredentials("proxy-user", "proxy-secret");
  for (RecordingWebView* view : factory_.views) {
    // Calling an empty callable below would end badly, so a view without credentials stops the
    // test here.
    ASSERT_TRUE(view->proxyCredentials);
    EXPECT_EQ(view->proxyCredentials().userName, "proxy-user");
    EXPECT_EQ(view->proxyCredentials().password, "proxy-secret");
  }
}

TEST_F(WindowedMediatorTest, ViewsAreMadeForTheLocalPageAndSwitchBetweenPageAndSignIn) {
  context_.config.setValue("originForFileSystem", "https://127.0.0.1:4443");
  Make();
  EXPECT_EQ(MainView().loads, Strings({kPage}));
  EXPECT_EQ(MainView().settings.originForLocalPages, "https://127.0.0.1:4443");
  // The page speaks for the installer: its view keeps to the bundle's pages. The sign-in view
  // shows the identity service's.
  EXPECT_TRUE(MainView().settings.localPagesOnly);
  EXPECT_FALSE(SignInView().settings.localPagesOnly);
  EXPECT_TRUE(MainView().visible());
  EXPECT_TRUE(SignInView().loads.empty());
  EXPECT_FALSE(SignInView().visible());

  using platform::web::Rect;
  // The window's size differs from the parent's 800 × 600 to show that the layout follows the
  // window: the page keeps a strip 40 high and the sign-in view takes the rest, 700 - 40 = 660.
  window_->width = 900;
  window_->height = 700;
  // showSSOInfo selects which screen the page is told to show: false gives showPELKScreen, true
  // showWebSSOPollingScreen.
  mediator_->showSSOInfo = false;
  mediator_->switchToQisView();
  EXPECT_EQ(MainView().frame(), (Rect{0, 0, 900, 40}));
  EXPECT_EQ(SignInView().frame(), (Rect{0, 40, 900, 660}));
  EXPECT_TRUE(SignInView().visible());
  EXPECT_EQ(mediator_->currentView(), 1);
  EXPECT_EQ(PageNames(), Strings({"showPELKScreen"}));
  mediator_->showSSOInfo = true;
  mediator_->switchToQisView();
  EXPECT_EQ(PageNames(), Strings({"showPELKScreen", "showWebSSOPollingScreen"}));

  mediator_->switchToMainView();
  EXPECT_EQ(MainView().frame(), (Rect{0, 0, 900, 700}));
  EXPECT_TRUE(MainView().visible());
  EXPECT_FALSE(SignInView().visible());
  EXPECT_EQ(mediator_->currentView(), 0);
  EXPECT_TRUE(Calls("Window::hideQisType3Window").empty());
}

TEST_F(WindowedMediatorTest, TheTesterLibraryIsHandedTheArgumentsAndEveryView) {
  std::string folder;
  ASSERT_TRUE(NelvoUtils::GetKnownFolderPath(NelvoUtils::KnownFolder::kMachineMakerFolder, folder));
  const std::string library = folder + "/HTMLViewTester.dylib";
  // The fake library is copied under the name the mediator looks for, and before Make, since the
  // library is loaded while the mediator is being set up.
  const std::optional<std::string> bytes =
      platform::ReadWholeFile(build_paths::kFakeHtmlViewTester);
  ASSERT_TRUE(bytes);
  testsupport::WriteFile(library, *bytes);

  char program[] = "installer";
  char option[] = "--locale=fr_FR";
  char* argv[] = {program, option, nullptr};
  Make(argv, 2);
  // A handle of the test's own keeps the library (and its record) loaded
  // after the mediator lets it go.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(handle, nullptr);
  auto record = reinterpret_cast<const char* (*)()>(dlsym(handle, "testerRecord"));
  ASSERT_NE(record, nullptr);
  // The addresses are taken as text now because the mediator is gone by the time the record is
  // compared.
  const std::string main = std::to_string(reinterpret_cast<uintptr_t>(&mediator_->mainView()));
  const std::string qis = std::to_string(reinterpret_cast<uintptr_t>(&mediator_->signInView()));
  const std::string type3 = std::to_string(reinterpret_cast<uintptr_t>(&mediator_->type3View()));
  // The type-3 view is registered once it is made, with its page.
  EXPECT_EQ(std::string(record()).find("qisType3"), std::string::npos);
  mediator_->showQisType3Window("https://sso.example/saml", "Sign in");
  ASSERT_EQ(factory_.views.size(), 3u);
  EXPECT_EQ(factory_.views.at(2)->loads, Strings{"https://sso.example/saml"});
  // Destroying the mediator ends the record with finalizeTester. mediator_ dangles from here on
  // and is not used again.
  context_.viewMediator.reset();
  EXPECT_EQ(std::string(record()),
            "initializeTester(2,installer,--locale=fr_FR)\n"
            "registerHTMLView(main," +
                main +
                ")\n"
                "registerHTMLView(qis," +
                qis +
                ")\n"
                "registerHTMLView(qisType3," +
                type3 +
                ")\n"
                "finalizeTester\n");
  // Last, as record points into the library and could not be called once it is unloaded.
  dlclose(handle);
}

TEST_F(WindowedMediatorTest, TheDimsArgumentGivesTheFrameAndTheZoom) {
  Make();
  // The fields are x, y, width, height and the zoom flag; the double click changes only the flag.
  EXPECT_EQ(window_->getWindowDimsArgument(), "--dims=10:20:800:600:0");
  FromPage("topNavDoubleClick");
  EXPECT_EQ(window_->getWindowDimsArgument(), "--dims=10:20:800:600:1");
  window_->hasWindow = false;
  EXPECT_EQ(window_->getWindowDimsArgument(), "");
}

}  // namespace
