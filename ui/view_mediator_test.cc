// The senders run for real over a recording mediator, with recording fakes of
// the core's interface and of the analytics wrappers: this binary links
// neither the core nor its testing target.
#include <gtest/gtest.h>
#include <json/json.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "analytics_wrappers/ingest_wrapper.h"
#include "analytics_wrappers/qev_wrapper.h"
#include "analytics_wrappers/testing/recording_analytics.h"
#include "api/records/installer_errors.h"
#include "api/records/workflow_states.h"
#include "api/testing/fake_application_context.h"
#include "nelvoutils/json_utils.h"
#include "nelvoutils/log_levels.h"
#include "testbed/support/log_capture.h"
#include "ui/page_messages.h"
#include "ui/testing/recording_view_mediator.h"
#include "ui/view_mediator_silent.h"
#include "ui/view_mediator_ui.h"
#include "ui/view_mediator_window.h"

namespace {

using Strings = std::vector<std::string>;
using uitest::SentMessage;
using uitest::SentMessages;

// Gives each test one call record that the fake context, the mediator and the analytics wrappers
// all write to, so a test can check the order of calls across them. The mediator is not handed the
// context, yet what a test sets in context_ shows in the messages. A test sets up the context or
// the record's fields first, then sends, then reads the record through the helpers below.
class ViewMediatorTest : public ::testing::Test {
 protected:
  ViewMediatorTest() {
    // The constructor body runs after the members are built, so record_ already exists when the
    // wrappers are tied to it.
    coretest::InstallRecordingAnalytics(record_);
    Clear();  // the fakes' making
  }
  ~ViewMediatorTest() override {
    // The wrappers are reached through static functions and would outlast the fixture, along with
    // settings such as isUpdate. This body runs before the members are destroyed, so record_ is
    // still alive while the wrappers go.
    QEVWrapper::destroyInstance();
    IngestWrapper::destroyInstance();
  }

  std::vector<SentMessage> Sent() const { return SentMessages(*record_); }
  // The one page message sent since the record was last cleared.
  SentMessage Only() const {
    const std::vector<SentMessage> sent = Sent();
    // An ASSERT macro returns without a value and would not compile in a function that has a
    // result. The test therefore goes on after a wrong count, and the fallback below keeps front()
    // off an empty vector.
    EXPECT_EQ(sent.size(), 1u);
    return sent.empty() ? SentMessage() : sent.front();
  }
  Strings Calls(const std::string& prefix) const { return record_->callsStartingWith(prefix); }
  // Goes through workflowManager without a check, so it must not be called once a test has reset
  // that manager.
  int32_t Screen() const { return context_.workflowManager->getCurrentScreen(); }
  void Clear() { record_->clearCalls(); }

  // Has to stay the first member: members are built in the order of declaration, and both context_
  // and mediator_ take record_ in their initializers.
  coretest::Record record_ = std::make_shared<coretest::CallRecord>();
  coretest::FakeApplicationContext context_{record_};
  uitest::RecordingViewMediator mediator_{record_, "ViewMediatorUI"};
};

// Turns a sent text back into JSON so that a test can look at single members. Bad text fails the
// test and prints the parser's errors with the text, but the caller still gets a value and goes
// on. The line feed that ends the sent texts is plain whitespace to the parser.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << errors << " in " << text;
  return value;
}

// These senders add nothing of their own. Ready JSON texts pass through unchanged, and numbers go
// out as plain decimals without a range limit, so -3 is sent as "-3".
TEST_F(ViewMediatorTest, SimpleSendersSendTheirNamesWithDecimalOrEmptyData) {
  struct Case {
    std::function<void(IViewMediator&)> send;
    std::string name;
    std::string data;
  };
  // Status values 1, 2 and 3 have a screen each; the others tried here, 0, 4 and -1, end at the
  // spinner.
  const std::vector<Case> cases = {
      {[](IViewMediator& m) { m.showStatusScreen(3); }, "showQuittingScreen", ""},
      {[](IViewMediator& m) { m.showStatusScreen(2); }, "showResumeScreen", ""},
      {[](IViewMediator& m) { m.showStatusScreen(1); }, "showReconnectScreen", ""},
      {[](IViewMediator& m) { m.showStatusScreen(0); }, "showSpinnerScreen", ""},
      {[](IViewMediator& m) { m.showStatusScreen(4); }, "showSpinnerScreen", ""},
      {[](IViewMediator& m) { m.showStatusScreen(-1); }, "showSpinnerScreen", ""},
      {[](IViewMediator& m) { m.showWebSSOPollingScreen(); }, "showWebSSOPollingScreen", ""},
      {[](IViewMediator& m) { m.showPELKScreen(); }, "showPELKScreen", ""},
      {[](IViewMediator& m) { m.showProgressScreen(); }, "showProgressScreen", ""},
      {[](IViewMediator& m) { m.showOnboardingSpinner(); }, "showOnboardingSpinner", ""},
      {[](IViewMediator& m) { m.showLCTProgress(); }, "showLCTProgress", ""},
      {[](IViewMediator& m) { m.showLCTComplete(); }, "showLCTComplete", ""},
      {[](IViewMediator& m) { m.showLCTQuitConfirm(); }, "showLCTQuitConfirm", ""},
      {[](IViewMediator& m) { m.loadSurvey(R"({"error":"false","data":{}})"); }, "loadSurvey",
       R"({"error":"false","data":{}})"},
      {[](IViewMediator& m) { m.loadOnboarding(R"({"error":"true"})"); }, "loadOnboarding",
       R"({"error":"true"})"},
      {[](IViewMediator& m) { m.updateTVDInstallWeightage(35); }, "updateTVDInstallWeightage",
       "35"},
      {[](IViewMediator& m) { m.updateInstallWeightage(R"({"tvdWeightage":"20"})"); },
       "updateInstallWeightage", R"({"tvdWeightage":"20"})"},
      {[](IViewMediator& m) { m.updateTVDProgress(61); }, "updateTVDProgress", "61"},
      {[](IViewMediator& m) { m.updateProductProgress(100); }, "updateProductProgress", "100"},
      {[](IViewMediator& m) { m.updateAsyncProgress(-3); }, "updateAsyncProgress", "-3"},
      {[](IViewMediator& m) { m.updateTdsInitProgress(); }, "updateTdsInitProgress", ""},
      {[](IViewMediator& m) { m.updateProductExtractProgress(); }, "updateProductExtractProgress",
       ""},
  };
  for (const Case& c : cases) {
    // The record is not cleared between the cases, so this marker separates them. After exactly
    // one recorded call the marker is second from last; a further call would push it back, and
    // with no call it would be last itself.
    record_->add("--");
    c.send(mediator_);
    // Nothing but the message: no analytics, no neighbour, no screen.
    const Strings calls = record_->calls();
    // The size is unsigned, so size() - 2 would wrap around if the first sender recorded nothing
    // and left just the marker.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[calls.size() - 2], "--") << c.name;
    // A message with data is recorded as name(data), one without as the bare name:
    // updateTVDProgress with 61 has to read ViewMediator::updateTVDProgress(61).
    EXPECT_EQ(calls.back(), "ViewMediator::" + c.name + (c.data.empty() ? "" : "(" + c.data + ")"));
  }
  // One check after the loop is enough, since a screen set by one of the cases would still be
  // there unless a later case put it back.
  EXPECT_EQ(Screen(), NO_SCREEN);
}

// Every sender with data of its own: the exact text shows the compact form,
// the line feed and which members are booleans and which texts.
TEST_F(ViewMediatorTest, SendersWithDataOfTheirOwnWriteItCompactly) {
  // The senders fetch these values themselves. The locale must not be a restricted one, or
  // showInstallCompleteWidget would send no message and its case would fail.
  context_.userProfile->email = "ana@example.com";
  context_.locale = "en_US";
  record_->systemRequirementURL = "https://catalogue.example/sysreq";
  struct Case {
    std::function<void(IViewMediator&)> send;
    std::string name;
    std::string data;
  };
  // Json::Value keeps the members of an object sorted by key, so the expected texts are
  // alphabetical whatever order a sender adds them in. Quoted and bare values are not the same:
  // isMessageFromNative is the text "true", while enableLct is a real boolean.
  const std::vector<Case> cases = {
      {[](IViewMediator& m) { m.showWelcomeScreen(true, false); }, "showWelcomeScreen",
       R"({"showElevationInfo":true,"showSSOInfo":false})"
       "\n"},
      {[](IViewMediator& m) { m.showGDPRScreen(true); }, "showGDPRScreen",
       R"({"showPIINotice":true})"
       "\n"},
      {[](IViewMediator& m) { m.updateUserProfile(); }, "updateUserProfile",
       R"({"email":"ana@example.com"})"
       "\n"},
      {[](IViewMediator& m) { m.initMessagingClient(); }, "initMessagingClient",
       R"({"fake":"messaging client config"})"
       "\n"},
      {[](IViewMediator& m) { m.showInstallCompleteWidget(""); }, "showInstallComplete", ""},
      {[this](IViewMediator& m) {
         // The lambda runs when the loop reaches this case, not when the table is built, so it
         // replaces the WELCOME_SCREEN that the first case leaves behind. With MAIN_SCREEN the
         // four options below are expected; the welcome screen would give another list.
         context_.workflowManager->setCurrentScreen(MAIN_SCREEN);  // welcome was set above
         m.showQuitConfirmation();
       },
       "showQuitConfirmation",
       R"({"feedbackOptions":["InstallerStuck","TakingTooLong","ChangedMind","SomethingElse"],)"
       R"("isMessageFromNative":"true","lctData":{"enableLct":false,"lctConsentPrechecked":true},)"
       R"("showQuitConfirmationFeedback":true})"
       "\n"},
      {[](IViewMediator& m) {
         // "206" becomes errorCode, "p1" becomes errorParam, and the flag goes out as the text
         // "true" in appendParamsAtEnd. No argument stands behind appendChatClientLink; the sender
         // adds it by itself.
         m.showErrorAlert("vdq.error.network", BUTTONS_RETRY_QUIT, "206", "p1", "vdq.error.title",
                          "https://help.example/206", true, {"vdq.fix.a", "vdq.fix.b"},
                          "more words");
       },
       "showErrorAlert",
       R"({"additionalErrorDescription":"more words","appendChatClientLink":"true",)"
       R"("appendParamsAtEnd":"true","buttonsData":{"primaryButtonActionStr":"onConfirm",)"
       R"("primaryButtonStr":"retry","secondaryButtonActionStr":"onQuit",)"
       R"("secondaryButtonStr":"quitInstallation","showQuitConfirm":"true"},)"
       R"("errorCode":"206","errorFixes":["vdq.fix.a","vdq.fix.b"],"errorParam":"p1",)"
       R"("errorTitle":"vdq.error.title","errorType":"vdq.error.network",)"
       R"("lctData":{"enableLct":false,"lctConsentPrechecked":true},)"
       R"("moreInfoLink":"https://help.example/206"})"
       "\n"},
      {[](IViewMediator& m) {
         // A confirmation travels under the same message name as an error, and
         // dialogTypeConfirmation tells them apart. It has no errorCode member, and
         // BUTTONS_CONTINUE gives the secondary button an action but no label.
         m.showConfirmationAlert("vdq.confirm", "vdq.confirm.title", "p", BUTTONS_CONTINUE);
       },
       "showErrorAlert",
       R"({"buttonsData":{"primaryButtonActionStr":"onConfirm","primaryButtonStr":"continue",)"
       R"("secondaryButtonActionStr":"onQuit","showQuitConfirm":"true"},)"
       R"("dialogTypeConfirmation":"true","errorParam":"p","errorTitle":"vdq.confirm.title",)"
       R"("errorType":"vdq.confirm","lctData":{"enableLct":false,"lctConsentPrechecked":true}})"
       "\n"},
      {[](IViewMediator& m) {
         // The third dialog sent as showErrorAlert, marked by showIncompatibilityDetails. Here
         // "21" is the error code, the list of details goes out as errorFixes, and the button's
         // URL is the catalogue URL set at the top of the test.
         m.showIncompatibilityAlert("vdq.error.product.updateRequired",
                                    "vdq.error.product.updateRequired.title", "21",
                                    BUTTONS_SYSTEM_REQUIREMENTS_QUIT, {"macOS 14.0"});
       },
       "showErrorAlert",
       R"({"buttonsData":{"confirmActionAnalyticsDesc":"systemRequirements",)"
       R"("confirmActionUrl":"https://catalogue.example/sysreq",)"
       R"("primaryButtonActionStr":"onConfirm","primaryButtonStr":"systemReq",)"
       R"("secondaryButtonActionStr":"onQuit","secondaryButtonStr":"quitInstallation",)"
       R"("showQuitConfirm":"false"},"errorCode":"21","errorFixes":["macOS 14.0"],)"
       R"("errorTitle":"vdq.error.product.updateRequired.title",)"
       R"("errorType":"vdq.error.product.updateRequired",)"
       R"("lctData":{"enableLct":false,"lctConsentPrechecked":true},)"
       R"("showIncompatibilityDetails":"true"})"
       "\n"},
  };
  for (const Case& c : cases) {
    // Only() demands exactly one page message since the last clearing, so each case starts from an
    // empty record. Analytics calls, such as the render event of the quit confirmation, are not
    // page messages and do not count.
    Clear();
    c.send(mediator_);
    EXPECT_EQ(Only(), SentMessage(c.name, c.data));
  }
}

// An error dialog comes plain, with a list of fixes or with an additional description. The forms
// differ in which members exist, so the test asks for presence rather than comparing the whole
// text.
TEST_F(ViewMediatorTest, TheThreeFormsOfTheErrorDialog) {
  // Without fixes there is no member at all, not an empty list; an empty
  // additional description is left out too.
  mediator_.showErrorAlert("vdq.error.generic", BUTTONS_QUIT, "", "", "", "", false, {}, "");
  Json::Value plain = Parse(Only().second);
  // Indexing a Json::Value that is not const adds a null member for a missing key, so absence has
  // to be asked with isMember. For the same reason a missing errorCode would compare as null, not
  // as an empty text, and fail the check further down.
  EXPECT_FALSE(plain.isMember(PageField::kErrorFixes));
  EXPECT_FALSE(plain.isMember(PageField::kAdditionalErrorDescription));
  EXPECT_EQ(plain[PageField::kErrorCode], "");  // the code and the link are there, empty
  EXPECT_EQ(plain[PageField::kMoreInfoLink], "");
  EXPECT_EQ(plain[PageField::kAppendParamsAtEnd], "false");
  EXPECT_EQ(plain[PageField::kAppendChatClientLink], "true");

  Clear();
  mediator_.showErrorAlert("vdq.error.generic", BUTTONS_QUIT, "1", "", "", "", false, {"only"}, "");
  Json::Value fixed = Parse(Only().second);
  // Indexing by number needs an array, so the test stops here if the member has another type.
  ASSERT_TRUE(fixed[PageField::kErrorFixes].isArray());
  EXPECT_EQ(fixed[PageField::kErrorFixes].size(), 1u);
  EXPECT_EQ(fixed[PageField::kErrorFixes][0], "only");
  EXPECT_FALSE(fixed.isMember(PageField::kAdditionalErrorDescription));

  Clear();
  mediator_.showErrorAlert("vdq.error.generic", BUTTONS_QUIT, "1", "", "", "", false, {},
                           "privateTmp:700||tmp:1777");
  Json::Value described = Parse(Only().second);
  // The description arrives unchanged, separators included.
  EXPECT_EQ(described[PageField::kAdditionalErrorDescription], "privateTmp:700||tmp:1777");
  EXPECT_FALSE(described.isMember(PageField::kErrorFixes));

  // An incompatibility without details has no fixes either.
  Clear();
  mediator_.showIncompatibilityAlert("k", "t", "21", BUTTONS_QUIT, {});
  EXPECT_FALSE(Parse(Only().second).isMember(PageField::kErrorFixes));
}

TEST_F(ViewMediatorTest, ButtonSets) {
  // Button set 5 takes its URL from this entry. Nothing is registered for systemRequirements, so
  // the URL expected in set 3 can come from the catalogue alone.
  mediator_.localizedUrls["download.installer"] = "https://localized.example/download";
  const std::string quit =
      R"("primaryButtonActionStr":"onQuit","primaryButtonStr":"quitInstallation",)"
      R"("secondaryButtonActionStr":"onQuit","showQuitConfirm":"false"})";
  // The index is the number of the button set. Sets 0 and 7 give the same quit button without a
  // secondary label. Set 4 makes quit the primary button and moves the confirm action to the
  // secondary one. Sets 1, 2 and 6 have showQuitConfirm "true", and sets 3 and 5 carry a URL.
  const std::vector<std::string> expected = {
      "{" + quit,
      R"({"primaryButtonActionStr":"onConfirm","primaryButtonStr":"retry",)"
      R"("secondaryButtonActionStr":"onQuit","secondaryButtonStr":"quitInstallation",)"
      R"("showQuitConfirm":"true"})",
      R"({"primaryButtonActionStr":"onConfirm","primaryButtonStr":"continue",)"
      R"("secondaryButtonActionStr":"onQuit","secondaryButtonStr":"quitInstallation",)"
      R"("showQuitConfirm":"true"})",
      R"({"confirmActionAnalyticsDesc":"systemRequirements",)"
      R"("confirmActionUrl":"https://catalogue.example/sysreq",)"
      R"("primaryButtonActionStr":"onConfirm","primaryButtonStr":"systemReq",)"
      R"("secondaryButtonActionStr":"onQuit","secondaryButtonStr":"quitInstallation",)"
      R"("showQuitConfirm":"false"})",
      R"({"confirmActionAnalyticsDesc":"installVandry","primaryButtonActionStr":"onQuit",)"
      R"("primaryButtonStr":"quitInstallation","secondaryButtonActionStr":"onConfirm",)"
      R"("secondaryButtonStr":"installVandry","showQuitConfirm":"false"})",
      R"({"confirmActionAnalyticsDesc":"download-installer",)"
      R"("confirmActionUrl":"https://localized.example/download",)"
      R"("primaryButtonActionStr":"onConfirm","primaryButtonStr":"download",)"
      R"("secondaryButtonActionStr":"onQuit","secondaryButtonStr":"quitInstallation",)"
      R"("showQuitConfirm":"false"})",
      R"({"primaryButtonActionStr":"onConfirm","primaryButtonStr":"continue",)"
      R"("secondaryButtonActionStr":"onQuit","showQuitConfirm":"true"})",
      "{" + quit,
  };
  // Has to be in place before the loop, because set 3 writes this URL into confirmActionUrl.
  record_->systemRequirementURL = "https://catalogue.example/sysreq";
  // The sets are built directly, without a dialog around them, so button data alone is compared.
  // WriteCompact ends its text with a line feed, which the table leaves out and the comparison
  // adds.
  for (int32_t set = 0; set < static_cast<int32_t>(expected.size()); ++set)
    EXPECT_EQ(JsonUtils::WriteCompact(mediator_.buildButtonsData(set)), expected[set] + "\n")
        << "set " << set;
  // The catalogue's URL wins: the localized one is not even asked for.
  EXPECT_FALSE(record_->contains("ViewMediator::getLocalizedUrl(systemRequirements)"));
}

// The URL of this set has two sources: the catalogue is asked first, then the localized URLs. If
// both come back empty the member is left out rather than sent as an empty text.
TEST_F(ViewMediatorTest, SystemRequirementsButtonFallsBackToTheLocalizedUrlOrLeavesItOut) {
  const char* kUrl = PageField::kConfirmActionUrl;
  // No URL in the catalogue: the localized one.
  mediator_.localizedUrls["systemRequirements"] = "https://localized.example/sysreq";
  Json::Value localized = mediator_.buildButtonsData(BUTTONS_SYSTEM_REQUIREMENTS_QUIT);
  EXPECT_EQ(localized[kUrl], "https://localized.example/sysreq");
  // The catalogue is asked just once before the fallback is taken.
  EXPECT_EQ(Calls("ProductsData::"), Strings({"ProductsData::getSystemRequirementURL"}));

  // In the elevated child localized URLs are empty: no URL at all, the rest
  // of the set as ever.
  ViewMediatorSilent child;
  // ViewMediatorSilent does not override getLocalizedUrl, so the base's empty answer applies here.
  Json::Value neither = child.buildButtonsData(BUTTONS_SYSTEM_REQUIREMENTS_QUIT);
  EXPECT_FALSE(neither.isMember(kUrl));
  EXPECT_EQ(neither[PageField::kConfirmActionAnalyticsDesc], "systemRequirements");
  EXPECT_EQ(neither[PageField::kPrimaryButtonStr], "systemReq");
}

// The two members vary independently. enableLct follows the kind of dialog and the answer of the
// feature service, while lctConsentPrechecked copies precheckLctConsent.
TEST_F(ViewMediatorTest, LogCollectionDataFollowsTheFeatureServiceAndTheErrorCode) {
  record_->lctEnabled = true;
  record_->lctErrorCodes = {"206"};
  struct Case {
    const char* what;
    bool precheck;
    std::function<void(IViewMediator&)> send;
    std::string lctData;
  };
  // The first two alerts differ in nothing but the code: 206 is in the list and gives true, 21 is
  // not and gives false. The quit confirmation has no code, so the general setting decides.
  const std::vector<Case> cases = {
      {"error code in the list", true,
       [](IViewMediator& m) { m.showErrorAlert("k", 1, "206", "", "", "", false, {}, ""); },
       R"({"enableLct":true,"lctConsentPrechecked":true})"},
      {"error code not in the list", true,
       [](IViewMediator& m) { m.showErrorAlert("k", 1, "21", "", "", "", false, {}, ""); },
       R"({"enableLct":false,"lctConsentPrechecked":true})"},
      {"incompatibility with a listed code", false,
       [](IViewMediator& m) { m.showIncompatibilityAlert("k", "t", "206", 0, {}); },
       R"({"enableLct":true,"lctConsentPrechecked":false})"},
      {"no error code: log collection enabled at all", false,
       [](IViewMediator& m) { m.showQuitConfirmation(); },
       R"({"enableLct":true,"lctConsentPrechecked":false})"},
      {"a confirmation never offers it", true,
       [](IViewMediator& m) { m.showConfirmationAlert("k", "t", "", 2); },
       R"({"enableLct":false,"lctConsentPrechecked":true})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    context_.featuresData->precheckLctConsent = c.precheck;
    Clear();
    c.send(mediator_);
    // The member is cut out of the parsed message and written again, so the other parts of each
    // dialog do not matter here.
    EXPECT_EQ(JsonUtils::WriteCompact(Parse(Only().second)[PageField::kLctData]), c.lctData + "\n");
  }
  // With and without a code the feature service is asked the matching question.
  EXPECT_EQ(mediator_.buildLctData(true, "206")[PageField::kEnableLct], true);
  EXPECT_EQ(mediator_.buildLctData(false, "")[PageField::kEnableLct], true);
  // The record was last cleared before the confirmation alert, so finding just these two calls
  // also shows that the confirmation asked neither question. The first argument of buildLctData
  // picks the question: true looks up the code, false asks whether log collection is enabled at
  // all.
  EXPECT_EQ(Calls("FeaturesData::"),
            Strings({"FeaturesData::isLctErrorCode(206)", "FeaturesData::isLctEnabled"}));
  // With the feature off, a code that is still in the list no longer enables log collection.
  record_->lctEnabled = false;
  EXPECT_EQ(mediator_.buildLctData(true, "206")[PageField::kEnableLct], false);
}

// The options depend on the current screen and, on the welcome screen, on the two flags as well. A
// new screen value needs a row here that says which list it belongs to.
TEST_F(ViewMediatorTest, QuitConfirmationOffersTheScreensOptions) {
  const Strings early = {"InstallerStuck", "TakingTooLong", "InstallDifferentApp", "ChangedMind",
                         "SomethingElse"};
  const Strings signIn = {"NoTalvoID", "CantRememberTalvoID", "InstallDifferentApp", "ChangedMind",
                          "SomethingElse"};
  const Strings data = {"NoDataCollected", "ChangedMind", "SomethingElse"};
  // The same as the early list without InstallDifferentApp.
  const Strings later = {"InstallerStuck", "TakingTooLong", "ChangedMind", "SomethingElse"};
  struct Case {
    int32_t screen;
    bool sso;
    bool elevation;
    Strings options;
  };
  // No list has more than five options. On the welcome screen with both flags set, the sign-in and
  // the elevation reasons share that space: NoPermissions and ChangedMind drop out, while
  // DontKnowAdmin stays.
  const std::vector<Case> cases = {
      {NO_SCREEN, false, false, early},
      {SPINNER_BEFORE_WELCOME_SCREEN, false, false, early},
      {SPINNER_BETWEEN_WELCOME_PELK, false, false, early},
      {SPINNER_BEFORE_PELK_TYPE3, false, false, early},
      {SPINNER_BEFORE_WEBSSO_POLLING_SCREEN, false, false, early},
      {WELCOME_SCREEN, false, false, {"InstallDifferentApp", "ChangedMind", "SomethingElse"}},
      {WELCOME_SCREEN,
       true,
       false,
       {"NoTalvoID", "CantRememberTalvoID", "InstallDifferentApp", "ChangedMind", "SomethingElse"}},
      {WELCOME_SCREEN,
       false,
       true,
       {"DontKnowAdmin", "NoPermissions", "InstallDifferentApp", "ChangedMind", "SomethingElse"}},
      {WELCOME_SCREEN,
       true,
       true,
       {"NoTalvoID", "CantRememberTalvoID", "DontKnowAdmin", "InstallDifferentApp",
        "SomethingElse"}},
      {PELK_SCREEN, false, false, signIn},
      {PELK_SCREEN, true, true, signIn},  // the flags count only on the welcome screen
      {SURVEY_SCREEN, false, false, data},
      {GDPR_SCREEN, false, false, data},
      {MAIN_SCREEN, false, false, later},
      {SPINNER_AFTER_PELK_TYPE3, false, false, later},
      {SPINNER_AFTER_PELK_SCREEN, false, false, later},
      {SPINNER_AFTER_WEBSSO_POLLING_SCREEN, true, true, later},
      {SPINNER_AFTER_SURVEY_SCREEN, false, false, later},
      {LAUNCH_SCREEN, false, false, later},
      {ELEVATION_PERMISSIONS_SCREEN, false, false, later},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "screen " << c.screen << " sso " << c.sso << " elevation " << c.elevation);
    Clear();
    // The screen and the flags are set directly, not through showWelcomeScreen, whose own message
    // would make Only() find two.
    context_.workflowManager->setCurrentScreen(c.screen);
    mediator_.showSSOInfo = c.sso;
    mediator_.showElevationInfo = c.elevation;
    mediator_.showQuitConfirmation();
    // The parsed value needs a name: a range-based for over a member of a temporary would walk an
    // object that is already destroyed.
    Json::Value sent = Parse(Only().second);
    Strings options;
    for (const Json::Value& option : sent[PageField::kFeedbackOptions])
      options.push_back(option.asString());
    // Vectors compare position by position, so the order of the options is checked too.
    EXPECT_EQ(options, c.options);
    // The render event carries the screen's subcategory and goes before the
    // dialog.
    const Strings calls = record_->calls();
    ASSERT_GE(calls.size(), 2u);
    // The first and the last argument of this event are empty. Since the event is second from
    // last, the dialog's message is the one call after it.
    EXPECT_EQ(calls[calls.size() - 2], std::string("IngestWrapper::sendEvent(,") +
                                           coretest::kScreenSubcategory + ",render,feedback,)");
  }
}

TEST_F(ViewMediatorTest, MainScreenSetsItsScreenAndSendsItsLoadEventsFirst) {
  // The same screen is shown once as an install and once as an update; nothing but the workflow
  // name in the second event changes.
  for (bool update : {false, true}) {
    Clear();
    // The flag sits on the wrapper's single instance, which the fixture destroys, so it does not
    // reach the next test.
    IngestWrapper::getInstance()->isUpdate = update;
    mediator_.showMainScreen();
    EXPECT_EQ(Screen(), MAIN_SCREEN);
    const std::string workflowName = update ? "VDQ Update" : "VDQ Install";
    // Comparing the whole record fixes the order, service event, ingest event, page message, and
    // also shows that there are no further calls.
    EXPECT_EQ(record_->calls(), Strings({"QEVWrapper::sendServiceEvent(zeq-window-load)",
                                         "IngestWrapper::sendEvent(zeq-window-load," +
                                             workflowName + ",render,screen,)",
                                         "ViewMediator::showMainScreen"}));
  }
}

TEST_F(ViewMediatorTest, ScreenSettersRecordTheScreenAndWelcomeKeepsItsFlags) {
  // The first argument is the elevation flag, the second the SSO flag.
  mediator_.showWelcomeScreen(true, true);
  EXPECT_EQ(Screen(), WELCOME_SCREEN);
  EXPECT_TRUE(mediator_.showElevationInfo);
  EXPECT_TRUE(mediator_.showSSOInfo);
  // Unequal values show that the flags are not swapped, and that a second call overwrites the
  // first: elevation goes from true to false while SSO stays true. The quit confirmation picks its
  // options from these flags later on.
  mediator_.showWelcomeScreen(false, true);
  EXPECT_FALSE(mediator_.showElevationInfo);
  EXPECT_TRUE(mediator_.showSSOInfo);
  EXPECT_FALSE(mediator_.socialSignIn);

  mediator_.showLaunchingScreen();
  EXPECT_EQ(Screen(), LAUNCH_SCREEN);
  // Setting the screen does not replace the message: each of the three calls also sent one, in
  // this order.
  EXPECT_EQ(uitest::SentNames(*record_),
            Strings({"showWelcomeScreen", "showWelcomeScreen", "showLaunchingScreen"}));
  // The other screens leave the recorded one alone.
  mediator_.showProgressScreen();
  mediator_.showPELKScreen();
  mediator_.showGDPRScreen(false);
  EXPECT_EQ(Screen(), LAUNCH_SCREEN);
}

TEST_F(ViewMediatorTest, RestrictedLocalesSkipTheInstallCompleteWidgetButNotItsEvent) {
  testsupport::LogCapture log;
  // Expected in both loops, because the locale decides about the page message and not about this
  // event.
  const std::string event = "IngestWrapper::sendEvent(,UserSignals:VDD-Installed,render,modal,)";
  for (const char* locale : {"zh_CN", "zh_TW"}) {
    Clear();
    // One log line is expected for each locale, so the line of the previous round has to go first.
    log.clear();
    context_.locale = locale;
    mediator_.showInstallCompleteWidget("");
    // The event is the whole record, so no page message was sent.
    EXPECT_EQ(record_->calls(), Strings({event}));
    EXPECT_EQ(log.messagesAt(nelvo::kLogInfo),
              Strings({std::string("Inside showInstallCompleteWidget. Skip showing "
                                   "installCompleteWidget for restrictedLocales: ") +
                       locale}));
  }
  // The whole locale name has to match, case included: zh_HK is not restricted although it shares
  // the language, and zh_cn is not taken for zh_CN.
  for (const char* locale : {"zh_HK", "en_US", "zh_cn"}) {
    Clear();
    context_.locale = locale;
    mediator_.showInstallCompleteWidget(R"({"x":1})");
    // Here the event follows the message, unlike on the main screen and in the quit confirmation,
    // where it goes first.
    EXPECT_EQ(record_->calls(), Strings({R"(ViewMediator::showInstallComplete({"x":1}))", event}))
        << locale;
  }
}

TEST_F(ViewMediatorTest, ProxyAlertSendsTheProxyModeEventFirst) {
  // Two alerts in a row show that the event is not limited to the first one: each alert sends its
  // own, directly before its message.
  mediator_.showProxyAlert();
  mediator_.showProxyAlert();
  EXPECT_EQ(record_->calls(),
            Strings({"QEVWrapper::sendProxyModeEvent", "ViewMediator::showProxyAlert",
                     "QEVWrapper::sendProxyModeEvent", "ViewMediator::showProxyAlert"}));
}

TEST_F(ViewMediatorTest, WithoutTheNeighboursTheMessagesStillGo) {
  // A context that lacks the managers a sender asks: the parts that need them
  // are left out, nothing crashes.
  context_.userProfile.reset();
  context_.featuresData.reset();
  context_.productsData.reset();
  context_.workflowManager.reset();
  context_.messagingClientConfig.reset();
  Clear();
  mediator_.updateUserProfile();
  mediator_.showQuitConfirmation();
  // This button set takes its URL from the catalogue, which is gone here.
  mediator_.showConfirmationAlert("k", "t", "", BUTTONS_SYSTEM_REQUIREMENTS_QUIT);
  mediator_.showWelcomeScreen(false, false);
  mediator_.initMessagingClient();  // nothing to send without settings
  const std::vector<SentMessage> sent = Sent();
  // Five senders run but four messages arrive, in the order of the calls, since
  // initMessagingClient sends none. The test stops on another count because the lines below index
  // into the list.
  ASSERT_EQ(sent.size(), 4u);
  // The member stays, with an empty text, when there is no profile.
  EXPECT_EQ(sent[0].second, "{\"email\":\"\"}\n");
  // Without feature data log collection is off and the consent counts as prechecked.
  EXPECT_EQ(Parse(sent[1].second)[PageField::kLctData],
            Parse(R"({"enableLct":false,"lctConsentPrechecked":true})"));
  // InstallerStuck heads both the early and the later list, so this shows that options are offered
  // even without a workflow manager.
  EXPECT_EQ(Parse(sent[1].second)[PageField::kFeedbackOptions][0], "InstallerStuck");
  EXPECT_FALSE(
      Parse(sent[2].second)[PageField::kButtonsData].isMember(PageField::kConfirmActionUrl));
}

TEST_F(ViewMediatorTest, TheBaseSlotsKeepTheirDefaults) {
  testsupport::LogCapture log;
  // This class overrides nothing but the two message functions, so the other slots answer with
  // what they inherit.
  ViewMediatorSilent silent;
  // The calls go through the interface, so they are resolved the way they are for code that holds
  // just an IViewMediator.
  IViewMediator& seam = silent;
  EXPECT_FALSE(seam.socialSignIn);
  EXPECT_FALSE(seam.showSSOInfo);
  EXPECT_FALSE(seam.showElevationInfo);
  EXPECT_EQ(seam.getLocalizedString("vdq.common.continue"), "");
  EXPECT_EQ(seam.getLocalizedUrl("systemRequirements"), "");
  seam.quitApplication();
  seam.startSignIn();
  seam.showWindow("Vandry");
  seam.hideWindow();
  seam.setProxyCredentials("user", "secret");
  // They do nothing: no page message, no log line, no neighbour asked.
  EXPECT_TRUE(log.messages().empty());
  EXPECT_TRUE(record_->calls().empty());

  log.clear();
  // A page message handled by the base leaves exactly one line at trace level, holding its name
  // and its data.
  mediator_.processMessageFromView("retryClicked", "{}");
  EXPECT_EQ(log.messagesAt(nelvo::kLogTrace),
            Strings({"Processing message from view: retryClicked data:{}"}));
}

// Needs no fixture: the first half runs the window mediator without a context, the second pins
// down how its fake records the same operations.
TEST(ViewMediatorSeamTest, WithoutAWindowTheWindowOperationsAnswerThatThereIsNone) {
  testsupport::LogCapture log;
  ViewMediatorUIMac window;
  IViewMediatorUIMac& seam = window;
  EXPECT_EQ(seam.getMainWindow(), nullptr);
  // The missing window is passed straight on, so setCloseButtonEnabled has to accept null.
  seam.setCloseButtonEnabled(seam.getMainWindow(), false);
  EXPECT_EQ(seam.getWindowDimsArgument(), "");
  seam.bringApplicationToFront();
  // Before the application runs there is nothing to act on, and nothing to warn about.
  EXPECT_TRUE(log.messagesAt(nelvo::kLogWarn).empty());

  auto record = std::make_shared<coretest::CallRecord>();
  coretest::FakeViewMediatorUIMac fake(record);
  fake.setCloseButtonEnabled(fake.getMainWindow(), true);
  // From here on the fake has no main window to give, and the next call is recorded with none
  // instead of main.
  record->hasMainWindow = false;
  fake.setCloseButtonEnabled(fake.getMainWindow(), false);
  EXPECT_EQ(fake.getWindowDimsArgument(), "--dims=0:0:800:600:0");
  fake.bringApplicationToFront();
  // An argument is evaluated before the call that takes it, so getMainWindow stands ahead of
  // setCloseButtonEnabled in both pairs.
  EXPECT_EQ(record->calls(), Strings({"ViewMediatorUIMac::getMainWindow",
                                      "ViewMediatorUIMac::setCloseButtonEnabled(main,1)",
                                      "ViewMediatorUIMac::getMainWindow",
                                      "ViewMediatorUIMac::setCloseButtonEnabled(none,0)",
                                      "ViewMediatorUIMac::getWindowDimsArgument",
                                      "ViewMediatorUIMac::bringApplicationToFront"}));
}

}  // namespace
