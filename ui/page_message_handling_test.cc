// The base body of the page messages and the silent mediator, over recording
// fakes of the core's interface and of the analytics wrappers; the opening
// rules against the opener recorder, started as the console user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "analytics_wrappers/ingest_wrapper.h"
#include "analytics_wrappers/qev_wrapper.h"
#include "analytics_wrappers/testing/recording_analytics.h"
#include "api/elevation.h"
#include "api/records/workflow_states.h"
#include "api/testing/fake_application_context.h"
#include "nelvoutils/log_levels.h"
#include "platform/host_root.h"
#include "platform/opener.h"
#include "platform/system_monitor.h"
#include "testbed/support/build_paths.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/test_support.h"
#include "ui/page_messages.h"
#include "ui/testing/recording_view_mediator.h"
#include "ui/view_mediator_silent.h"

namespace {

using Strings = std::vector<std::string>;
using coretest::kScreenSubcategory;

// Held as a std::string so that the expected lines below can join it to string literals with +.
const std::string kSub = kScreenSubcategory;

// The record shows states as numbers, so an expected line is put together from the enum's value,
// as in state + N(LAUNCH_VDD) + ")".
std::string N(int32_t value) {
  return std::to_string(value);
}

// The fake context, the recording mediator and the analytics wrappers all write to one record. A
// test can therefore compare everything a message caused, across these parts and in order, as one
// list of lines.
class PageMessageTest : public ::testing::Test {
 protected:
  // The values set here come back in the expected lines: "Continue" in the welcome and consent
  // events, "Send logs" in the log collection consent, and the locale and e-mail in the GDPR
  // event. The calls are cleared last, so that a test starts with an empty record whatever the
  // setup caused.
  PageMessageTest() {
    coretest::InstallRecordingAnalytics(record_);
    mediator_.localizedStrings["vdq.common.continue"] = "Continue";
    mediator_.localizedStrings["vdq.lctConsent.desc"] = "Send logs";
    context_.locale = "de_DE";
    context_.userProfile->email = "ana@example.com";
    record_->clearCalls();
  }
  // The wrappers are reached through static functions and outlive the fixture unless destroyed.
  // The next test installs its own, tied to its own record.
  ~PageMessageTest() override {
    QEVWrapper::destroyInstance();
    IngestWrapper::destroyInstance();
  }

  // What handling the message did: the record's calls without the
  // mediator's own entry and its translations.
  Strings Effects() const {
    Strings effects;
    for (const std::string& call : record_->calls()) {
      // rfind with position 0 can match only at the start of the line, so this is a prefix test. A
      // line that merely contains one of these names further on, in its arguments, is kept.
      if (call.rfind("ViewMediator::processMessageFromView(", 0) != 0 &&
          call.rfind("ViewMediator::getLocalizedString(", 0) != 0) {
        effects.push_back(call);
      }
    }
    return effects;
  }
  IWorkflowManager& Workflow() { return *context_.workflowManager; }

  // Members are built in the order of their declaration. The record has to stay first, because the
  // context and the mediator are both constructed from it.
  coretest::Record record_ = std::make_shared<coretest::CallRecord>();
  coretest::FakeApplicationContext context_{record_};
  uitest::RecordingViewMediator mediator_{record_, "ViewMediatorUI"};
};

TEST_F(PageMessageTest, EveryWorkflowMessageHasItsEffect) {
  // Both prefixes are left open. A row adds the number and the closing bracket, so action + "4)"
  // stands for the whole line "WorkflowManager::setCurrentUIAction(4)".
  const std::string state = "WorkflowManager::setCurrentState(";
  const std::string action = "WorkflowManager::setCurrentUIAction(";
  struct Case {
    std::string name;
    std::string data;
    Strings effects;
    // Runs after the loop has restored the defaults and before the message is handled. Rows that
    // need no special condition leave it out and get this empty function.
    std::function<void()> setup = [] {};
  };
  // A row's effects must match the filtered record exactly, in order and with nothing extra, so an
  // empty list demands that the message caused no recorded call. For the proxy login both "{not
  // json" and a valid array must leave no trace: the data has to parse and also be an object. The
  // same message name may stand in several rows, where setup or data picks another branch.
  const std::vector<Case> cases = {
      {"piiLearnMoreClicked",
       "",
       {"QEVWrapper::sendServiceEvent(zeq-pii-notice-learn-more)",
        "IngestWrapper::sendEvent(,PII,click,learn-more,)"}},
      {"piiAccountPreferencesClicked",
       "x",
       {"IngestWrapper::sendEvent(,PII,click,account-preferences,)"}},
      {"welcomeContinue",
       "",
       {"QEVWrapper::sendServiceEvent(zeq-welcome-continue-clicked)",
        "IngestWrapper::sendEvent(zeq-welcome-continue-clicked,Elevation+SSO,click,continue,"
        "Continue)",
        "MessageGateway::InitMessageGateway", state + N(START_SIGNIN_WORKFLOW) + ")"}},
      // The prompt refused: the welcome screen stays.
      {"welcomeContinue",
       "",
       {"QEVWrapper::sendServiceEvent(zeq-welcome-continue-clicked)",
        "IngestWrapper::sendEvent(zeq-welcome-continue-clicked,Elevation+SSO,click,continue,"
        "Continue)",
        "MessageGateway::InitMessageGateway"},
       [this] {
         // Both failure rows let the gateway's setup fail, and only the tag tells them apart. With
         // the refusal tag the handling ends after the attempt: no new state, and no error for the
         // workflow.
         record_->initMessageGatewayResult = false;
         record_->gatewayFailureTag = kElevationRefusedTag;
       }},
      // A channel that cannot be made fails every try: the run's error.
      {"welcomeContinue",
       "",
       {"QEVWrapper::sendServiceEvent(zeq-welcome-continue-clicked)",
        "IngestWrapper::sendEvent(zeq-welcome-continue-clicked,Elevation+SSO,click,continue,"
        "Continue)",
        "MessageGateway::InitMessageGateway", "WorkflowManager::handleError(1,0)"},
       [this] {
         // With a tag other than the refusal's, the same failed setup must reach handleError,
         // still without moving on to the sign-in state.
         record_->initMessageGatewayResult = false;
         record_->gatewayFailureTag = "-commBridgeInitFailed--6";
       }},
      {"cancelButtonClicked", "", {action + "4)"}},
      {"quitConfirmationNoClicked",
       "keep going",
       {"IngestWrapper::sendEvent(," + kSub + ",click,continue-installation,keep going)",
        action + "7)"}},
      {"retryClicked",
       "",
       {"IngestWrapper::sendEvent(," + kSub + ",click,retry,){<error>=1;<page>=1;<progress>=1}",
        action + "3)"}},
      {"proxyAlertLoginButtonClicked", R"({"userName":"u"})", {action + "1)"}},
      {"proxyAlertLoginButtonClicked", "{not json", {}},
      {"proxyAlertLoginButtonClicked", R"(["an","array"])", {}},
      {"openVDD",
       "",
       {"SurveyManager::submitSurveyAnswers", state + N(LAUNCH_VDD) + ")",
        "IngestWrapper::sendEvent(,UserSignals:VDD-Installed,click,open,)"}},
      // After a failed product install it only launches the client.
      {"openVDD",
       "",
       {"VDDManager::launchTVDAfterInstall"},
       [this] { Workflow().setCurrentState(PRODUCT_INSTALL_ERROR); }},
      {"surveyRendered",
       R"({"type":"summary"})",
       {R"(SurveyManager::sendSummaryRenderEvent({"type":"summary"}))"}},
      {"surveyAction",
       R"({"type":"Skipped"})",
       {R"(SurveyManager::sendAnswerClickEvent({"type":"Skipped"}))"}},
      {"surveyAllQuestionsAnswered", "", {"SurveyManager::setSurveyState(4)"}},
      {"surveyAllQuestionsAnswered",
       "",
       {"SurveyManager::setSurveyState(4)", "OnboardingCarouselManager::showOnboarding"},
       [this] { context_.config.setValue("isInAppInstaller", "true"); }},
      {"summaryContinueClicked", "", {}},
      {"summaryContinueClicked",
       "",
       {"OnboardingCarouselManager::showOnboarding"},
       [this] { context_.config.setValue("isInAppInstaller", "true"); }},
      // An in-app installer without a carousel: nothing to show.
      {"summaryContinueClicked",
       "",
       {},
       [this] {
         // The flag alone would lead to showOnboarding, as in the row before. With the manager
         // gone as well, the handler has to notice the null pointer and do nothing.
         context_.config.setValue("isInAppInstaller", "true");
         context_.onboardingCarouselManager.reset();
       }},
      {"helpMenuOpened", "", {"IngestWrapper::sendEvent(,Help,render,menu,)"}},
      {"helpMenuItemClicked",
       R"({"type":"link","id":"faq","action":"https://help.example/faq"})",
       {"IngestWrapper::sendEvent(,Help,click,link,faq){content.action=https://help.example/faq}"}},
      {"helpMenuItemClicked",
       R"({"type":"link","id":"faq","action":""})",
       {"IngestWrapper::sendEvent(,Help,click,link,faq)"}},
      {"helpMenuItemClicked",
       R"({"type":"menu","id":"about","action":"open"})",
       {"IngestWrapper::sendEvent(,Help,click,menu,about)"}},
      // Missing members read as empty, members of another kind too.
      {"helpMenuItemClicked", R"({"type":7})", {"IngestWrapper::sendEvent(,Help,click,,)"}},
      {"helpMenuItemClicked", "link", {}},
      {"chatClientInitialized", "ready", {"IngestWrapper::sendEvent(,Help,init,chat,ready)"}},
      {"chatClientClicked", "", {"IngestWrapper::sendEvent(,Help,click,chat,)"}},
      {"gdprConfirmed",
       "",
       {"QEVWrapper::sendConsentEvent(0){consentButtonLabel=Continue;locale=de_DE;"
        "talvoID=ana@example.com}",
        state + N(GDPR_SCREEN_SHOWN) + ")"}},
      {"delayToastAction",
       R"({"event.type":"click","event.subtype":"dismiss"})",
       {"IngestWrapper::sendEvent(," + kSub + ",click,dismiss,slow-stall-toast){<progress>=1}"}},
      {"delayToastAction", "", {}},
      {"errorLinkClicked",
       "https://help.example/206",
       {"IngestWrapper::sendEvent(," + kSub +
        ",click,errorLink,https://help.example/206){<error>=1}"}},
      {"errorLinkClicked", "", {}},
      {"editLocationClicked",
       "",
       {"IngestWrapper::sendEvent(," + kSub + ",click,editInstallLocation,){<error>=1}",
        "VDDManager::launchTVDAfterInstall"}},
      {"onboardingRendered",
       R"({"card":"1"})",
       {R"(OnboardingCarouselManager::sendRenderEvent({"card":"1"}))"}},
      {"onboardingAction",
       R"({"count":"2"})",
       {R"(OnboardingCarouselManager::sendActionEvent({"count":"2"}))"}},
      {"onboardingAction", "{}", {}, [this] { context_.onboardingCarouselManager.reset(); }},
      {"postLCTWorkflowQuit", "", {action + "0)"}},
      // Names outside the vocabulary, by a letter's case too, change nothing.
      {"retryclicked", "", {}},
      {"documentReady", "", {}},
      {"", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.data);
    // The rows share one fixture, so what an earlier row's setup changed is put back before each
    // round. The gateway's failure tag is not restored; it matters only when the result is false,
    // and the rows that set that also set their own tag.
    record_->initMessageGatewayResult = true;
    context_.config.setValue("isInAppInstaller", "false");
    // Two rows drop the carousel manager. It is made anew only when it is gone, on the same
    // record, so that later rows can still see its calls.
    if (!context_.onboardingCarouselManager)
      context_.onboardingCarouselManager =
          std::make_unique<coretest::FakeOnboardingCarouselManager>(record_);
    // This has to come before the row's setup, which may replace the state. The plain openVDD row
    // relies on this value, while the other one switches to PRODUCT_INSTALL_ERROR and gets the
    // direct launch instead.
    Workflow().setCurrentState(WAITING_TO_LAUNCH_VDD);
    c.setup();
    // Setting the state is itself a recorded call. Clearing after the setup keeps the lines of the
    // preparation out of the compared effects.
    record_->clearCalls();
    mediator_.processMessageFromView(c.name, c.data);
    EXPECT_EQ(Effects(), c.effects);
  }
}

// The table above sees just the UI action of a proxy answer. Here the values that reach the
// context are checked: user name, password and the remember flag.
TEST_F(PageMessageTest, ProxyAnswerSetsTheCredentialsAndMissingMembersReadAsEmpty) {
  mediator_.processMessageFromView(PageMessage::kProxyAlertLoginButtonClicked,
                                   R"({"userName":"ana","password":"s3cret","rememberMe":"true"})");
  EXPECT_EQ(context_.getProxyCredentials().userName, "ana");
  EXPECT_EQ(context_.getProxyCredentials().password, "s3cret");
  EXPECT_TRUE(context_.proxyRemember);
  EXPECT_EQ(Workflow().getCurrentUIAction(), UI_ACTION_PROXY_CREDENTIALS);

  // A boolean true is not the text "true"; absent texts are empty.
  mediator_.processMessageFromView(PageMessage::kProxyAlertLoginButtonClicked,
                                   R"({"rememberMe":true})");
  EXPECT_EQ(context_.getProxyCredentials().userName, "");
  EXPECT_EQ(context_.getProxyCredentials().password, "");
  EXPECT_FALSE(context_.proxyRemember);

  // Data that does not parse changes nothing.
  Workflow().setCurrentUIAction(UI_ACTION_NONE);
  // The previous answer left both texts empty, so new values are needed to tell "left alone" from
  // "cleared". The UI action is put back to none for the same reason.
  context_.setProxyCredentials("kept", "kept");
  mediator_.processMessageFromView(PageMessage::kProxyAlertLoginButtonClicked, "userName=x");
  EXPECT_EQ(context_.getProxyCredentials().userName, "kept");
  EXPECT_EQ(Workflow().getCurrentUIAction(), UI_ACTION_NONE);
}

TEST_F(PageMessageTest, SmallEffectsOnTheRunAndItsLog) {
  // The capture has to exist before the first message, because the trace lines are counted over
  // the whole sequence further down.
  testsupport::LogCapture log;
  mediator_.processMessageFromView(PageMessage::kIgnoreProductInstall, "");
  EXPECT_TRUE(context_.config.isIgnoreProductInstall());

  // Both values are set to the opposite of what the message must leave behind. Otherwise the two
  // expectations could hold without the handler doing anything.
  Workflow().logCollectionRunning = true;
  Workflow().setCurrentUIAction(UI_ACTION_DIALOG_UP);
  mediator_.processMessageFromView(PageMessage::kPostLCTWorkflowQuit, "");
  EXPECT_FALSE(Workflow().logCollectionRunning);
  EXPECT_EQ(Workflow().getCurrentUIAction(), UI_ACTION_NONE);

  // This result stays false to the end of the test. The second welcomeContinue below fails as
  // well, and just its tag differs.
  record_->initMessageGatewayResult = false;
  record_->gatewayFailureTag = kElevationRefusedTag;
  mediator_.processMessageFromView(PageMessage::kWelcomeContinue, "");
  mediator_.processMessageFromView(PageMessage::kErrorLinkClicked, "");
  mediator_.processMessageFromView(PageMessage::kEditLocationClicked, "");
  // The list is exact, so editLocationClicked, the third message of this group, must log no error
  // of its own.
  EXPECT_EQ(log.messagesAt(nelvo::kLogError),
            Strings({"User cancelled on elevation permission.", "Errorlink data is empty"}));
  EXPECT_TRUE(log.contains("editLocationClicked"));
  // Every message is logged on entry, with its data.
  EXPECT_TRUE(log.contains("Processing message from view: errorLinkClicked data:"));
  // Five messages have been handled up to here, and each gives one trace line. Another message
  // added above, or another trace line in a handler, changes this number.
  EXPECT_EQ(log.messagesAt(nelvo::kLogTrace).size(), 5u);

  // A channel that cannot be made is logged as such, its tag the error's detail.
  record_->gatewayFailureTag = "-commBridgeInitFailed--6";
  mediator_.processMessageFromView(PageMessage::kWelcomeContinue, "");
  EXPECT_TRUE(log.contains("The channel to the elevated process cannot be made"));
  // The detail is the fixed word "OtherProcessInactive" with the gateway's tag put directly behind
  // it; the tag brings its own leading hyphen.
  EXPECT_EQ(std::string(Workflow().sharedState().errorDetail),
            "OtherProcessInactive-commBridgeInitFailed--6");
}

// The quit answer: its UI action, the shared record's flag, the consent and
// the error code a log collection carries.
TEST_F(PageMessageTest, QuitAnswer) {
  // The bracket stays open. A row adds the feedback text, the closing bracket and the event's
  // properties, so a row without feedback goes on directly with "){".
  const std::string feedbackEvent = "IngestWrapper::sendEvent(," + kSub + ",click,feedback,";
  struct Case {
    const char* what;
    bool lctEnabled;
    std::string data;
    std::string errorCodeProperty;  // the current error's
    int32_t uiAction;
    std::string lctErrorCode;  // stored in the workflow; "-" untouched
    Strings events;
  };
  // The feedback is a JSON text carried inside a JSON string. The backslashes are part of these
  // raw strings and vanish when the outer text is parsed, which is why the expected events show
  // the inner quotes without them.
  const std::string tooLong = R"({\"feedbackOption\":\"TakingTooLong\"})";
  const std::string changed = R"({\"feedbackOption\":\"ChangedMind\"})";
  // With consent, the feedback picks the stored code: TakingTooLong gives 716, ChangedMind gives
  // 715, and absent or empty feedback takes the current error's code, 206 or nothing. Feedback
  // that is not JSON stores an empty code, while its events still carry 206. Without consent the
  // stored code stays untouched and the events keep the current error's code. A consent event is
  // expected only when log collection is enabled and the data parses; it comes before the feedback
  // event.
  const std::vector<Case> cases = {
      {"log collection disabled: consent does not count",
       false,
       R"({"feedback":")" + tooLong + R"(","lctConsentValue":true})",
       "206",
       UI_ACTION_QUIT,
       "-",
       {feedbackEvent + R"({"feedbackOption":"TakingTooLong"}){<error>=1;<progress>=1;)"
                        "event.error_code=206}"}},
      {"taking too long",
       true,
       R"({"feedback":")" + tooLong + R"(","lctConsentValue":true})",
       "206",
       UI_ACTION_QUIT_AND_COLLECT_LOGS,
       "716",
       {"IngestWrapper::sendEvent(,Log Collection,accept,consent,Send logs){<error>=1;<progress>=1;"
        "event.error_code=716}",
        feedbackEvent + R"({"feedbackOption":"TakingTooLong"}){<error>=1;<progress>=1;)"
                        "event.error_code=716}"}},
      {"another option",
       true,
       R"({"feedback":")" + changed + R"(","lctConsentValue":true})",
       "",
       UI_ACTION_QUIT_AND_COLLECT_LOGS,
       "715",
       {"IngestWrapper::sendEvent(,Log Collection,accept,consent,Send logs){<error>=1;<progress>=1;"
        "event.error_code=715}",
        feedbackEvent + R"({"feedbackOption":"ChangedMind"}){<error>=1;<progress>=1;)"
                        "event.error_code=715}"}},
      {"no feedback: the current error's code",
       true,
       R"({"lctConsentValue":true})",
       "206",
       UI_ACTION_QUIT_AND_COLLECT_LOGS,
       "206",
       {"IngestWrapper::sendEvent(,Log Collection,accept,consent,Send logs){<error>=1;<progress>=1;"
        "event.error_code=206}",
        feedbackEvent + "){<error>=1;<progress>=1;event.error_code=206}"}},
      {"no feedback and no current error",
       true,
       R"({"feedback":"","lctConsentValue":true})",
       "",
       UI_ACTION_QUIT_AND_COLLECT_LOGS,
       "",
       {"IngestWrapper::sendEvent(,Log Collection,accept,consent,Send "
        "logs){<error>=1;<progress>=1}",
        feedbackEvent + "){<error>=1;<progress>=1}"}},
      {"feedback that does not parse: no code",
       true,
       R"({"feedback":"TakingTooLong","lctConsentValue":true})",
       "206",
       UI_ACTION_QUIT_AND_COLLECT_LOGS,
       "",
       {"IngestWrapper::sendEvent(,Log Collection,accept,consent,Send logs){<error>=1;<progress>=1;"
        "event.error_code=206}",
        feedbackEvent + "TakingTooLong){<error>=1;<progress>=1;event.error_code=206}"}},
      {"declined",
       true,
       R"({"feedback":")" + tooLong + R"(","lctConsentValue":false})",
       "206",
       UI_ACTION_QUIT,
       "-",
       {"IngestWrapper::sendEvent(,Log Collection,decline,consent,Send "
        "logs){<error>=1;<progress>=1;"
        "event.error_code=206}",
        feedbackEvent + R"({"feedbackOption":"TakingTooLong"}){<error>=1;<progress>=1;)"
                        "event.error_code=206}"}},
      {"consent given as the text \"true\" is no consent",
       true,
       R"({"lctConsentValue":"true"})",
       "",
       UI_ACTION_QUIT,
       "-",
       {"IngestWrapper::sendEvent(,Log Collection,decline,consent,Send "
        "logs){<error>=1;<progress>=1}",
        feedbackEvent + "){<error>=1;<progress>=1}"}},
      {"data that does not parse still quits",
       true,
       "yes please",
       "206",
       UI_ACTION_QUIT,
       "-",
       {feedbackEvent + "){<error>=1;<progress>=1;event.error_code=206}"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    record_->lctEnabled = c.lctEnabled;
    record_->errorCodeProperty = c.errorCodeProperty;
    // The dash is a marker that none of the expected codes uses. It separates "never stored" from
    // "stored as empty", which are different outcomes in the table.
    Workflow().setLctErrorCode("-");
    // The flag is put back to 0 in each round, so the 1 expected below must come from this round's
    // message and not from the row before.
    Workflow().modifySharedState([](WorkflowSharedState& shared) { shared.quitConfirmed = 0; });
    record_->clearCalls();
    mediator_.processMessageFromView(PageMessage::kQuitConfirmationYesClicked, c.data);
    EXPECT_EQ(Workflow().getCurrentUIAction(), c.uiAction);
    EXPECT_EQ(Workflow().sharedState().quitConfirmed, 1);
    EXPECT_EQ(Workflow().getLctErrorCode(), c.lctErrorCode);
    // Just the analytics lines are compared here. The order within them counts, but other recorded
    // calls, such as the one that sets the UI action, are checked through their results above.
    EXPECT_EQ(record_->callsStartingWith("IngestWrapper::"), c.events);
  }
}

TEST_F(PageMessageTest, FeedbackWithoutAContextOrFeatureServiceIsNoConsent) {
  // The context itself stays; its feature service alone is taken away, so the handler meets a null
  // pointer when it wants to know whether log collection is enabled.
  context_.featuresData.reset();
  std::string feedback;
  IngestWrapper::EventParams properties;
  // The function is called directly to see its out parameters. The data does give consent, yet the
  // result has to be false, while the feedback text is still handed back and neither properties
  // nor events are added.
  EXPECT_FALSE(mediator_.processFeedbackMessage(R"({"feedback":"f","lctConsentValue":true})",
                                                feedback, properties));
  EXPECT_EQ(feedback, "f");
  EXPECT_TRUE(properties.empty());
  EXPECT_TRUE(record_->callsStartingWith("IngestWrapper::").empty());
}

// Every sender of the silent mediator goes to the other process as a
// message that is not from the page.
TEST_F(PageMessageTest, SilentMediatorSendsEveryMessageToTheOtherProcess) {
  ViewMediatorSilent silent;
  context_.userProfile->email = "ana@example.com";
  // Each sender takes the interface, so the same call with the same arguments can run on the
  // recording mediator and on the silent one. The arguments are mere fillers: both sides receive
  // the same ones.
  const std::vector<std::function<void(IViewMediator&)>> senders = {
      [](IViewMediator& m) { m.showStatusScreen(0); },
      [](IViewMediator& m) { m.showStatusScreen(1); },
      [](IViewMediator& m) { m.showStatusScreen(2); },
      [](IViewMediator& m) { m.showStatusScreen(3); },
      [](IViewMediator& m) { m.showWelcomeScreen(true, false); },
      [](IViewMediator& m) { m.showWebSSOPollingScreen(); },
      [](IViewMediator& m) { m.showPELKScreen(); },
      [](IViewMediator& m) { m.showGDPRScreen(true); },
      [](IViewMediator& m) { m.updateUserProfile(); },
      [](IViewMediator& m) { m.initMessagingClient(); },
      [](IViewMediator& m) { m.showMainScreen(); },
      [](IViewMediator& m) { m.showProgressScreen(); },
      [](IViewMediator& m) { m.showLaunchingScreen(); },
      [](IViewMediator& m) { m.loadSurvey("{}"); },
      [](IViewMediator& m) { m.loadOnboarding("{}"); },
      [](IViewMediator& m) { m.showOnboardingSpinner(); },
      [](IViewMediator& m) { m.showInstallCompleteWidget("{}"); },
      [](IViewMediator& m) { m.showProxyAlert(); },
      [](IViewMediator& m) { m.showQuitConfirmation(); },
      [](IViewMediator& m) { m.showLCTQuitConfirm(); },
      [](IViewMediator& m) { m.showLCTProgress(); },
      [](IViewMediator& m) { m.showLCTComplete(); },
      [](IViewMediator& m) { m.showErrorAlert("k", 1, "206", "", "t", "", false, {}, ""); },
      [](IViewMediator& m) { m.showConfirmationAlert("k", "t", "", 2); },
      [](IViewMediator& m) { m.showIncompatibilityAlert("k", "t", "21", 3, {}); },
      [](IViewMediator& m) { m.updateTVDInstallWeightage(30); },
      [](IViewMediator& m) { m.updateInstallWeightage("{}"); },
      [](IViewMediator& m) { m.updateTVDProgress(5); },
      [](IViewMediator& m) { m.updateProductProgress(6); },
      [](IViewMediator& m) { m.updateAsyncProgress(7); },
      [](IViewMediator& m) { m.updateTdsInitProgress(); },
      [](IViewMediator& m) { m.updateProductExtractProgress(); },
  };
  const std::string prefix = "MessageGateway::sendViewMediatorMessage(";
  for (const auto& send : senders) {
    // The same sender on the recording mediator shows the message it builds.
    record_->clearCalls();
    send(mediator_);
    // What the recording mediator built serves as the expected value, so no payload is spelled out
    // here. The size check must stop the test on a mismatch, because built[0] is read below.
    const std::vector<uitest::SentMessage> built = uitest::SentMessages(*record_);
    ASSERT_EQ(built.size(), 1u);
    // The first run left ViewMediator:: lines in the record. Without this they would fail the last
    // check of the round, which wants the silent mediator to send nothing to a page.
    record_->clearCalls();
    send(silent);
    EXPECT_EQ(record_->callsStartingWith(prefix),
              Strings({prefix + built[0].first + "," + built[0].second + ",0)"}));
    EXPECT_TRUE(record_->callsStartingWith("ViewMediator::").empty());
  }
}

// A silent run: no other process, no page. The senders' own analytics are
// all that happens besides the (refused) hand-over to the gateway.
TEST_F(PageMessageTest, InASilentRunNothingHappensBeyondTheSendersAnalytics) {
  // Set before the mediator is made and used, so that all four senders below meet a silent run.
  context_.isSilent = true;
  context_.isAdmin = true;
  ViewMediatorSilent silent;
  silent.showStatusScreen(0);
  silent.showMainScreen();
  silent.showProxyAlert();
  silent.showErrorAlert("k", 1, "206", "", "t", "", false, {}, "");
  for (const std::string& call : record_->calls()) {
    // The list names what may occur. A line from another part, such as the workflow or the page
    // mediator, fails the test and is printed.
    const bool expected = call.rfind("MessageGateway::sendViewMediatorMessage(", 0) == 0 ||
                          call.rfind("QEVWrapper::", 0) == 0 ||
                          call.rfind("IngestWrapper::", 0) == 0 ||
                          call.rfind("FeaturesData::", 0) == 0;
    EXPECT_TRUE(expected) << call;
  }
  // Four senders were called, and each must have made exactly one gateway call. The loop above
  // could not notice a sender that skipped it.
  EXPECT_EQ(record_->callsStartingWith("MessageGateway::").size(), 4u);
}

TEST_F(PageMessageTest, ForwardedMessagesActOnTheChildsWorkflow) {
  context_.isChild = true;
  context_.isAdmin = true;
  ViewMediatorSilent child;
  child.processMessageFromView(PageMessage::kRetryClicked, "");
  EXPECT_EQ(Workflow().getCurrentUIAction(), UI_ACTION_RETRY);

  // No translations in the child: the consent event's description is empty.
  record_->lctEnabled = true;
  // Drops the lines of the retry message, so that the consent event compared below belongs to the
  // quit answer alone.
  record_->clearCalls();
  child.processMessageFromView(PageMessage::kQuitConfirmationYesClicked,
                               R"({"feedback":"","lctConsentValue":true})");
  EXPECT_EQ(Workflow().getCurrentUIAction(), UI_ACTION_QUIT_AND_COLLECT_LOGS);
  // The field before the closing bracket is empty, where the fixture's own mediator puts "Send
  // logs". The feedback is empty and no current error is set, so the properties hold no
  // event.error_code either.
  EXPECT_EQ(record_->callsStartingWith("IngestWrapper::sendEvent(,Log Collection"),
            Strings({"IngestWrapper::sendEvent(,Log Collection,accept,consent,){<error>=1;"
                     "<progress>=1}"}));
}

// The opener (and the system monitor) is the recorder: one line for each start.
class OpeningTest : public PageMessageTest {
 protected:
  // A skip or a failed assertion here leaves SetUp early and keeps the test body from running, but
  // GoogleTest still calls TearDown. The cleanup must therefore cope with a setup that was only
  // partly done.
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "the opener starts as the console user: needs root";
    ASSERT_TRUE(opener_.LayOut(dir_.path(), build_paths::kOpenerRecorder));
    recorder_ = opener_.path();
    home_ = opener_.home();
    root_ = dir_ / "root";
    mkdir(root_.c_str(), 0755);
    // Moves the root that the folder rules work with into the temporary directory. The known
    // folder for applications is then root_ + "/opt", and the real system's folders play no part.
    platform::SetRootForTesting(root_);
    platform::SetOpenerProgram(recorder_);
    // The system monitor is the same recorder, started with one extra argument. That argument ends
    // up in the recorded line and tells this start from one made through the opener.
    platform::SetSystemMonitorCommand({recorder_, "system-monitor"});
    console_ = std::make_unique<testsupport::ScopedConsoleUser>(testsupport::NobodyWithHome(home_));
  }
  void TearDown() override {
    // Without a full setup this pointer is null, and reset does nothing then. The settings after
    // it belong to the process, not to the fixture, and would otherwise carry over into later
    // tests.
    console_.reset();
    platform::SetOpenerProgram("");
    platform::SetSystemMonitorCommand({});
    platform::SetRootForTesting("");
  }

  Strings Opened(size_t count) const { return opener_.Lines(count); }

  // Declared first and so destroyed last among these members: the opener's files and the test root
  // lie inside this directory.
  testsupport::TempDir dir_;
  testsupport::OpenerRecorder opener_;
  std::string recorder_, home_, root_;
  std::unique_ptr<testsupport::ScopedConsoleUser> console_;
};

TEST_F(OpeningTest, OnlyWebAddressesAndFilesInTheKnownFoldersAreOpenedAndNeverInTheChild) {
  testsupport::LogCapture log;
  std::string backslashed = home_ + "/Documents/Read Me.pdf";
  // Turns every slash round, so the handler receives a path written with backslashes. It has to
  // turn them back before the folder check, and the address opened in the end has forward slashes
  // again.
  std::replace(backslashed.begin(), backslashed.end(), '/', '\\');

  // In the elevated child nothing at all is opened.
  context_.isChild = true;
  mediator_.processMessageFromView(PageMessage::kOpenUrl, "https://help.example/child");
  mediator_.processMessageFromView(PageMessage::kOpenFileURL, backslashed);
  EXPECT_EQ(log.messagesAt(nelvo::kLogWarn),
            Strings({"openurl ignored in the elevated process: https://help.example/child",
                     "openFileURL ignored in the elevated process: " + backslashed}));

  context_.isChild = false;
  // Each entry breaks the web address rule in its own way: a scheme other than http or https, a
  // text that a program would take for an option, a scheme with no host behind it, or no scheme at
  // all.
  for (const char* refused : {"file:///etc/passwd", "javascript:alert(1)", "-x", "--help",
                              "ftp://files.example/x", "https://", "help.example/page"}) {
    mediator_.processMessageFromView(PageMessage::kOpenUrl, refused);
  }
  // These are a relative path, paths that climb out of a known folder with "..", folders outside
  // the known ones, and an empty text. root_ + "/optional/a" and home_ + "2/a" merely begin with
  // the letters of a known folder, so a plain prefix comparison would let them through; the match
  // has to end at a path separator.
  for (const std::string& refused :
       {std::string("Documents/a.pdf"), home_ + "/../root/etc/passwd", home_ + "/Documents/../../x",
        std::string("/etc/passwd"), root_ + "/optional/a", home_ + "2/a", root_ + "/opt/..",
        std::string("")}) {
    mediator_.processMessageFromView(PageMessage::kOpenFileURL, refused);
  }
  // Seven refused addresses and eight refused paths make 15, one error line for each. The two
  // messages ignored in the child were logged as warnings and do not count.
  EXPECT_EQ(log.messagesAt(nelvo::kLogError).size(), 15u);

  // The address already has a query, so the two added parameters must follow with "&". The next
  // one has none, and there the first parameter starts with "?".
  mediator_.processMessageFromView(PageMessage::kOpenUrl, "https://help.example/page?x=1");
  // The scheme is recognised whatever its case, and the address is passed on as it was written,
  // not in lower case.
  mediator_.processMessageFromView(PageMessage::kOpenUrl, "HTTP://help.example/");
  mediator_.processMessageFromView(PageMessage::kOpenFileURL, backslashed);
  mediator_.processMessageFromView(PageMessage::kOpenFileURL, root_ + "/opt/Vandry.app");
  // The recorder's lines begin with the id of the user it ran as. The fixture's console user is
  // nobody, so this shows that the program was not started as root.
  const std::string user = "65534 ";
  // The list stands in text order, not in the order of the messages: the upper-case "HTTP" line
  // sorts before "file", and the "https" line, sent first, comes last. The blank in the file name
  // arrives as %20.
  EXPECT_EQ(Opened(4),
            Strings({user + "HTTP://help.example/?mv=product&mv2=tvdc",
                     user + "file://" + home_ + "/Documents/Read%20Me.pdf?mv=product&mv2=tvdc",
                     user + "file://" + root_ + "/opt/Vandry.app?mv=product&mv2=tvdc",
                     user + "https://help.example/page?x=1&mv=product&mv2=tvdc"}));
}

TEST_F(OpeningTest, TheTaskManagerIsTheSystemMonitorRunAsTheConsoleUser) {
  mediator_.processMessageFromView(PageMessage::kOpenTaskManager, "");
  EXPECT_EQ(Opened(1), Strings({"65534 system-monitor"}));
}

// What reaches the elevated child came through the pipe: no message that
// starts a program or elevation does anything there beyond its warning.
TEST_F(OpeningTest, NoMessageStartsAProgramInTheChild) {
  testsupport::LogCapture log;
  context_.isChild = true;
  context_.isAdmin = true;
  // In this state openVDD launches the client directly, and so does editLocationClicked in any
  // case. The child is thus put where a message that got through would really start something.
  Workflow().setCurrentState(PRODUCT_INSTALL_ERROR);
  record_->clearCalls();
  for (const char* name : {PageMessage::kOpenTaskManager, PageMessage::kEditLocationClicked,
                           PageMessage::kOpenVDD, PageMessage::kWelcomeContinue})
    mediator_.processMessageFromView(name, "{}");
  EXPECT_EQ(log.messagesAt(nelvo::kLogWarn),
            Strings({"openTaskManager ignored in the elevated process: {}",
                     "editLocationClicked ignored in the elevated process: {}",
                     "openVDD ignored in the elevated process: {}",
                     "welcomeContinue ignored in the elevated process: {}"}));
  // Not even analytics may be sent. In the parent, welcomeContinue alone would leave two events
  // and a gateway call in this list.
  EXPECT_EQ(Effects(), Strings{});
  EXPECT_EQ(Workflow().getCurrentState(), PRODUCT_INSTALL_ERROR);
  // The opener would have written its record by the time the parent's own
  // open below has.
  context_.isChild = false;
  context_.isAdmin = false;
  mediator_.processMessageFromView(PageMessage::kOpenUrl, "https://help.example/parent");
  // The one line found must be the parent's own start. A start caused in the child would have put
  // another line in the record.
  EXPECT_EQ(Opened(1), Strings({"65534 https://help.example/parent?mv=product&mv2=tvdc"}));
}

}  // namespace
