// The windowed mediator's progress over recording views, a clock of the
// test's own and recording fakes of the core: what "updateProgress" says for
// each report, the estimates, the toast, the dock and the progress record.
#include <glib.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "analytics_wrappers/ingest_wrapper.h"
#include "analytics_wrappers/qev_wrapper.h"
#include "analytics_wrappers/testing/recording_analytics.h"
#include "api/records/workflow_states.h"
#include "api/testing/fake_application_context.h"
#include "platform/timing.h"
#include "platform/web_view/local_resources.h"
#include "platform/web_view/main_thread.h"
#include "platform/web_view/testing/recording_web_view.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/test_support.h"
#include "ui/page_messages.h"
#include "ui/testing/recording_window.h"
#include "ui/view_mediator_ui.h"

namespace {

using Strings = std::vector<std::string>;
using platform::web::RecordingWebView;

// Malformed text fails the running test but does not end it; the value is still returned.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << errors << " in " << text;
  return value;
}

// Drives a ViewMediatorUI by messages inside a fake application context. The fixture owns the view
// factory, the parent and the clock the mediator is given, so the mediator has to go before them.
class ProgressTest : public ::testing::Test {
 protected:
  ProgressTest() {
    platform::web::MainThread::Adopt();
    coretest::InstallRecordingAnalytics(record_);
    platform::web::SetLocalResourceRoot(resources_.path());
    // Ownership of the window, the survey manager and the mediator moves into context_, so a plain
    // pointer to each is taken before its move.
    auto window = std::make_unique<uitest::RecordingWindow>(record_);
    window_ = window.get();
    context_.viewMediatorUIMac = std::move(window);
    auto survey = std::make_unique<coretest::FakeSurveyManager>(record_);
    survey_ = survey.get();
    context_.surveyManager = std::move(survey);
    auto mediator = std::make_unique<ViewMediatorUI>(0, nullptr, factory_, [] { return 1.0f; });
    mediator_ = mediator.get();
    // The progress clock reads now_, in seconds: a test moves time by assigning to it.
    mediator_->setProgressClockForTesting([this] { return now_; });
    context_.viewMediator = std::move(mediator);
    mediator_->createWebViews(&parent_, "vandry://resources/resources/index.html");
  }
  // The mediator is reset first, while the factory, the parent view and the clock still exist. The
  // resource root and the two wrapper instances reach beyond one test, so they are cleared for the
  // next.
  ~ProgressTest() override {
    context_.viewMediator.reset();
    platform::web::SetLocalResourceRoot("");
    QEVWrapper::destroyInstance();
    IngestWrapper::destroyInstance();
  }

  RecordingWebView& MainView() { return *factory_.views.at(0); }
  // The messages the page got since the last call (page calls are queued for
  // the main thread, which is the test's).
  std::vector<std::pair<std::string, std::string>> TakePageCalls() {
    // Each turn runs what is ready without blocking, and the loop ends when nothing was
    // dispatched, so the queued page calls have arrived before they are copied.
    while (g_main_context_iteration(nullptr, false)) {
    }
    std::vector<std::pair<std::string, std::string>> calls;
    for (const auto& call : MainView().pageCalls)
      calls.emplace_back(call.message, call.data);
    MainView().pageCalls.clear();
    return calls;
  }
  // Sends `name` and answers the one "updateProgress" the page got.
  Json::Value Report(const std::string& name, const std::string& data = "") {
    // Returns a null value when no update came, so the caller's checks of its fields then see
    // empty text.
    mediator_->sendMessageToView(name, data);
    Json::Value update;
    for (const auto& [message, body] : TakePageCalls()) {
      EXPECT_NE(message, name) << "progress messages never reach the page";
      if (message == PageMessage::kUpdateProgress) {
        EXPECT_TRUE(update.isNull()) << "one update per report";
        update = Parse(body);
      }
    }
    return update;
  }
  // The three shares of the overall percentage, sent as text inside the JSON: 50 goes out as "50".
  void Weightages(int tvd, int async, int product) {
    mediator_->sendMessageToView(
        PageMessage::kUpdateInstallWeightage,
        "{\"tvdWeightage\":\"" + std::to_string(tvd) + "\",\"asyncWeightage\":\"" +
            std::to_string(async) + "\",\"productWeightage\":\"" + std::to_string(product) + "\"}");
  }
  // Starts the progress clock with a first report at time 0.
  void Start() {
    now_ = 0;
    // The answer is dropped, but Report also empties the page's list, so this first update is not
    // counted with the next report.
    Report(PageMessage::kUpdateTVDProgress, "0");
  }

  testsupport::TempDir resources_;
  platform::web::RecordingWebViewFactory factory_;
  platform::web::FixedParentView parent_{800, 600};
  // Shared by the analytics, the window, the survey manager and the context, so their calls land
  // in one list. It must stay declared before context_, whose initializer uses it.
  coretest::Record record_ = std::make_shared<coretest::CallRecord>();
  coretest::FakeApplicationContext context_{record_};
  uitest::RecordingWindow* window_ = nullptr;
  coretest::FakeSurveyManager* survey_ = nullptr;
  ViewMediatorUI* mediator_ = nullptr;
  int64_t now_ = 0;
};

TEST_F(ProgressTest, EachReportGivesTheOverallPercentageWithItsTexts) {
  // The expected percentage is the shares already finished plus part of the current one. With 50,
  // 30 and 20, desktop client 40 gives 50 × 0.4 = 20, asynchronous products 50 give 50 + 30 × 0.5
  // = 65, and product 50 gives 50 + 30 + 20 × 0.5 = 90. The service start is the desktop client's
  // share plus 10, so 60.
  struct Case {
    std::string name;
    std::string message;
    std::string data;
    // The percentage the workflow manager holds before the report. Extraction reports carry no
    // number and go on from this one: 60 becomes 75, and 90 stops at 99. In the last case 20 comes
    // after 30: it is still sent, with slowDown set, while the same report after 0 leaves it
    // unset.
    int lastPercent;
    std::string progress;
    std::string title;
    std::string description;  // "-" when absent
    bool slowDown;
    bool toastTimer;
  };
  // Weightages 50, 30, 20 unless the case says otherwise; all after 60 s.
  const std::vector<Case> cases = {
      {"desktop client", "updateTVDProgress", "40", 0, "20.000000", "vdq.installation.title",
       "vdq.installation.desc.vdd", false, true},
      {"desktop client done", "updateTVDProgress", "100", 0, "50.000000", "vdq.installation.title",
       "vdq.installation.desc.vdd", false, false},
      {"not a number counts as 0", "updateTVDProgress", "many", 0, "0.000000",
       "vdq.installation.title", "vdq.installation.desc.vdd", false, true},
      {"service start", "updateTdsInitProgress", "", 0, "60.000000", "vdq.installation.title",
       "vdq.installation.desc.packages", true, false},
      {"asynchronous products", "updateAsyncProgress", "50", 0, "65.000000",
       "vdq.installation.title", "vdq.installation.desc.packages", false, false},
      {"product", "updateProductProgress", "50", 0, "90.000000", "vdq.installation.title.product",
       "vdq.installation.desc.complete", false, true},
      {"product done", "updateProductProgress", "100", 0, "100.000000",
       "vdq.installation.title.product", "vdq.installation.desc.complete", false, true},
      {"extraction steps on", "updateProductExtractProgress", "", 60, "75.000000",
       "vdq.installation.title.product", "vdq.installation.desc.product", true, false},
      {"extraction stops at 99", "updateProductExtractProgress", "", 90, "99.000000",
       "vdq.installation.title.product", "vdq.installation.desc.complete", true, false},
      {"below the last one sent", "updateTVDProgress", "40", 30, "20.000000",
       "vdq.installation.title", "vdq.installation.desc.vdd", true, true},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Weightages(50, 30, 20);
    // Past the first 30 seconds, in which the start's own description would replace the ones
    // expected here.
    now_ = 60;
    ProgressSharedState last;
    last.percent = c.lastPercent;
    context_.workflowManager->setProgressState(last);
    const Json::Value update = Report(c.message, c.data);
    EXPECT_EQ(update["progress"].asString(), c.progress);
    EXPECT_EQ(update["progressTitle"].asString(), c.title);
    EXPECT_EQ(
        update.isMember("progressDescription") ? update["progressDescription"].asString() : "-",
        c.description);
    // Comparing whole JSON values checks the type too: a text "true" or a number 1 would fail.
    EXPECT_EQ(update["slowDownProgress"], Json::Value(c.slowDown));
    EXPECT_EQ(update["isToastTimerNeeded"], Json::Value(c.toastTimer));
    // The dock and the record get the integer part.
    EXPECT_EQ(context_.workflowManager->progressState().percent,
              static_cast<int32_t>(std::stod(c.progress)));
  }
}

TEST_F(ProgressTest, TheMinutesLeftAreEvenNeverGrowAndWaitForAFairStart) {
  mediator_->sendMessageToView(PageMessage::kUpdateTVDInstallWeightage, "50");
  Start();
  // In the first 30 s: no estimate, and the start's own description.
  now_ = 30;
  // 30 seconds still count as the start; the next report, at 31, is past it.
  Json::Value update = Report(PageMessage::kUpdateTVDProgress, "40");
  EXPECT_EQ(update["progress"].asString(), "20.000000");
  EXPECT_EQ(update["progressDescription"].asString(), "vdq.installation.desc.init");
  EXPECT_EQ(update["minutesLeftMin"].asString(), "0");
  EXPECT_EQ(update["minutesLeftMax"].asString(), "0");
  // Below a fifth of the desktop client's share: still none.
  now_ = 31;
  // 19 % of the share of 50 is 9.5 overall, just under the 10 that an estimate needs.
  update = Report(PageMessage::kUpdateTVDProgress, "19");
  EXPECT_EQ(update["progressDescription"].asString(), "vdq.installation.desc.vdd");
  EXPECT_EQ(update["minutesLeftMin"].asString(), "0");
  // p 50 after 120 s: (50 × 120 ÷ 50 + 60) × 1.1 ÷ 60 ÷ 2 = 1.65, so 2 and 4.
  now_ = 120;
  // The sum comes to 3.3 minutes, and 2 and 4 are the even numbers around it. The 1.1 minutes of
  // the last step lie between 0 and 2 in the same way.
  update = Report(PageMessage::kUpdateTVDProgress, "100");
  EXPECT_EQ(update["minutesLeftMin"].asString(), "2");
  EXPECT_EQ(update["minutesLeftMax"].asString(), "4");
  EXPECT_EQ(context_.workflowManager->progressState().minutesLeftMin, 2);
  EXPECT_EQ(context_.workflowManager->progressState().minutesLeftMax, 4);
  // A larger estimate later changes nothing.
  now_ = 1000;
  // 30 % after 1000 s would give (70 × 1000 ÷ 30 + 60) × 1.1 ÷ 60, nearly 44 minutes, so the
  // smaller estimates already given are kept.
  update = Report(PageMessage::kUpdateTVDProgress, "60");
  EXPECT_EQ(update["minutesLeftMin"].asString(), "2");
  EXPECT_EQ(update["minutesLeftMax"].asString(), "4");
  // p 100: 60 s left at most, so 0 and 2.
  update = Report(PageMessage::kUpdateProductProgress, "100");
  EXPECT_EQ(update["minutesLeftMin"].asString(), "0");
  EXPECT_EQ(update["minutesLeftMax"].asString(), "2");
}

// With a share of 0, a progress of 0 is not below a fifth of it, so the wait for a fair start
// ends. An overall percentage of 0 leaves nothing to divide by, and the starting values 10000 and
// 10002 stand.
TEST_F(ProgressTest, NoProgressAfterAFairStartKeepsTheFirstEstimates) {
  mediator_->sendMessageToView(PageMessage::kUpdateTVDInstallWeightage, "0");
  Start();
  now_ = 31;
  const Json::Value update = Report(PageMessage::kUpdateTVDProgress, "0");
  EXPECT_EQ(update["minutesLeftMin"].asString(), "10000");
  EXPECT_EQ(update["minutesLeftMax"].asString(), "10002");
}

TEST_F(ProgressTest, TimeInDialogsIsNotCountedAsInstalling) {
  mediator_->sendMessageToView(PageMessage::kUpdateTVDInstallWeightage, "50");
  Start();
  // 40 s in an error dialog: 70 s on the clock are 30 s of installation.
  platform::Timing::SetScaleForTesting(0.001);
  mediator_->sendMessageToView(PageMessage::kShowErrorAlert, "{}");
  platform::Timing::Sleep(std::chrono::seconds(40));
  mediator_->processMessageFromView(PageMessage::kRetryClicked, "");
  ASSERT_GE(mediator_->dialogTotalSeconds(), 40);
  // The measured total is used, not 40, since a sleep may last longer than asked.
  now_ = 30 + mediator_->dialogTotalSeconds();
  Json::Value update = Report(PageMessage::kUpdateTVDProgress, "100");
  EXPECT_EQ(update["progressDescription"].asString(), "vdq.installation.desc.init");
  // With the dialog counted, 160 s would give (50 × 160 ÷ 50 + 60) × 1.1 ÷ 60, about 4.03 minutes,
  // and so 4 and 6; the 2 and 4 below show that it was left out.
  now_ += 90;
  update = Report(PageMessage::kUpdateTVDProgress, "100");
  // 120 s of installation at 50 %: 2 and 4.
  EXPECT_EQ(update["minutesLeftMin"].asString(), "2");
  EXPECT_EQ(update["minutesLeftMax"].asString(), "4");
}

TEST_F(ProgressTest, WeightageMessagesTakeDecimalsAndJsonAndIgnoreWhatDoesNotParse) {
  now_ = 60;
  // The service start serves as the probe: it reports the desktop client's share plus 10, so a
  // share of 30 reads as 40 and one of 0 as 10.
  struct Case {
    std::string message, data, progressAfterService;
  };
  // The order matters for the last case. A plain value that is no number, or JSON without the
  // desktop client's share, sets the share to 0; JSON that is cut short changes nothing, so its 35
  // is the 25 of the case before plus 10.
  const std::vector<Case> cases = {
      {"updateTVDInstallWeightage", "30", "40.000000"},
      {"updateTVDInstallWeightage", "none", "10.000000"},
      {"updateInstallWeightage", R"({"tvdWeightage":"70","asyncWeightage":"20"})", "80.000000"},
      {"updateInstallWeightage", R"({"asyncWeightage":"20"})", "10.000000"},
      {"updateInstallWeightage", R"({"tvdWeightage":25})", "35.000000"},
      {"updateInstallWeightage", R"({"tvdWeightage":"70")", "35.000000"},  // unchanged
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + " " + c.data);
    mediator_->sendMessageToView(c.message, c.data);
    // A weightage alone sends the page nothing.
    EXPECT_EQ(TakePageCalls().size(), 0u);
    EXPECT_EQ(Report(PageMessage::kUpdateTdsInitProgress)["progress"].asString(),
              c.progressAfterService);
  }
}

TEST_F(ProgressTest, AnUndefinedTypeGivesNothingAndSaysSo) {
  testsupport::LogCapture log;
  Json::Value object;
  // 7 is none of the known types: the result is 0 and the object gets no description.
  EXPECT_EQ(mediator_->computeProgress(7, 50, object), 0.0f);
  EXPECT_FALSE(object.isMember("progressDescription"));
  EXPECT_TRUE(log.contains("Progress Type undefined"));
}

TEST_F(ProgressTest, TheCompletionTextsAndTheToastOnceWhenTheSurveyIsReady) {
  Weightages(50, 50, 0);
  Start();
  now_ = 60;
  // Not ready: no toast.
  Json::Value update = Report(PageMessage::kUpdateAsyncProgress, "80");
  EXPECT_EQ(update["progress"].asString(), "90.000000");
  EXPECT_EQ(update["progressTitle"].asString(), "vdq.installation.title");
  EXPECT_EQ(update["progressDescription"].asString(), "vdq.installation.desc.complete");
  EXPECT_TRUE(record_->callsStartingWith("IngestWrapper::sendEvent").empty());

  survey_->surveyUnavailable = false;
  context_.config.setValue("isInAppInstaller", "true");
  // Sent without Report, because two calls are due and their order counts: the toast first, then
  // the update with 50 + 50 × 0.84 = 92. The event carries the same 92.
  mediator_->sendMessageToView(PageMessage::kUpdateAsyncProgress, "84");
  auto calls = TakePageCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], (std::pair<std::string, std::string>{"showInstallCompleteToast", ""}));
  update = Parse(calls[1].second);
  EXPECT_EQ(update["progress"].asString(), "92.000000");
  EXPECT_EQ(update["progressTitle"].asString(), "vdq.installation.title.product");
  EXPECT_EQ(record_->callsStartingWith("IngestWrapper::sendEvent"),
            Strings{"IngestWrapper::sendEvent(,UserSignals:VDD-Installed,render,toast,92)"});
  // Once only.
  mediator_->sendMessageToView(PageMessage::kUpdateAsyncProgress, "90");
  // The one call is the update for 95; the survey is still ready, yet the toast is not repeated.
  EXPECT_EQ(TakePageCalls().size(), 1u);
}

// The survey is ready here too, but a product report of 100 sends the update alone.
TEST_F(ProgressTest, NoToastAtTheEnd) {
  survey_->surveyUnavailable = false;
  now_ = 60;
  mediator_->sendMessageToView(PageMessage::kUpdateProductProgress, "100");
  const auto calls = TakePageCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "updateProgress");
}

TEST_F(ProgressTest, EachUpdateMovesTheScreenTheDockAndTheRecord) {
  mediator_->sendMessageToView(PageMessage::kUpdateTVDInstallWeightage, "50");
  now_ = 60;
  Report(PageMessage::kUpdateTVDProgress, "75");
  EXPECT_EQ(context_.workflowManager->sharedState().screenId, MAIN_SCREEN);
  // 75 % of 50 is 37.5; the record keeps the integer part and does not round up.
  EXPECT_EQ(context_.workflowManager->progressState().percent, 37);
  EXPECT_EQ(record_->callsStartingWith("WorkflowManager::syncProgressState").size(), 1u);
  EXPECT_FALSE(mediator_->dockProgress().isHidden());
  EXPECT_TRUE(record_->contains("Window::setWindowIcon(128x128)"));
}

}  // namespace
