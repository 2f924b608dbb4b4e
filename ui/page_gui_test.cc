// The bundle's page in the windowed application on a private display: what
// the native side sends is rendered, and the user's clicks come back through
// the bridge as the protocol's answers. The core's side is the recording
// context.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "analytics_wrappers/ingest_wrapper.h"
#include "analytics_wrappers/qev_wrapper.h"
#include "analytics_wrappers/testing/recording_analytics.h"
#include "api/records/installer_errors.h"
#include "api/testing/fake_application_context.h"
#include "platform/opener.h"
#include "platform/web_view/gtk_parent.h"
#include "platform/web_view/local_resources.h"
#include "platform/web_view/main_thread.h"
#include "platform/web_view/testing/gui_test_environment.h"
#include "platform/web_view/testing/native_widget.h"
#include "testbed/support/build_paths.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/test_support.h"
#include "ui/app_controller.h"
#include "ui/view_mediator_ui.h"
#include "ui/view_mediator_window.h"
#include "ui/web_view_delegate.h"

namespace {

using testsupport::GuiTestEnvironment;
using testsupport::LogCapture;
using Strings = std::vector<std::string>;

using testsupport::WaitUntil;

// A page's load and answers in a real window on a busy machine.
constexpr auto kPageBound = std::chrono::seconds(120);

// The page's answers so far, "name data", as the native side received them.
Strings Answers() {
  Strings answers;
  const std::string prefix = "Processing message from view: ";
  for (const LogCapture::Line& line : LogCapture::snapshot()) {
    if (line.message.rfind(prefix, 0) != 0)
      continue;
    std::string rest = line.message.substr(prefix.size());
    const size_t data = rest.find(" data:");
    if (data != std::string::npos)
      rest = rest.substr(0, data) + (data + 6 < rest.size() ? " " + rest.substr(data + 6) : "");
    answers.push_back(rest);
  }
  return answers;
}

bool Received(const std::string& name) {
  for (const LogCapture::Line& line : LogCapture::snapshot()) {
    if (line.component == "JS" && line.message == "messageFromNative: " + name)
      return true;
  }
  return false;
}

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(environment_.ready()) << "no display";
    resources_ = build_paths::kBundleResources;
    platform::SetOpenerProgram("/bin/true");
    coretest::InstallRecordingAnalytics(record_);
    context_.locale = "en_US";
    context_.config.setValue("productName", "Vandry");
    auto mediator = std::make_unique<ViewMediatorUI>(0, nullptr);
    mediator_ = mediator.get();
    context_.viewMediator = std::move(mediator);
    auto window = std::make_unique<ViewMediatorUIMac>();
    window_ = window.get();
    context_.viewMediatorUIMac = std::move(window);
    context_.onEndRun = [this] { context_.viewMediator.reset(); };
  }
  void TearDown() override {
    context_.viewMediator.reset();
    context_.viewMediatorUIMac.reset();
    platform::web::SetLocalResourceRoot("");
    platform::SetOpenerProgram("");
    QEVWrapper::destroyInstance();
    IngestWrapper::destroyInstance();
  }

  // Runs the application with the page from `resources_`; `user` acts once
  // the page shows its first screen, and the run ends when it returns.
  void RunPage(const std::function<void()>& user) {
    platform::web::SetLocalResourceRoot(resources_);
    window_->loadTranslations(context_.locale);
    bool acted = false;
    std::thread thread([&] {
      if (WaitUntil([] { return Received("showSpinnerScreen"); }, kPageBound)) {
        user();
        acted = true;
      }
      // As the workflow's terminating step does before it quits.
      context_.terminate.store(true);
      window_->quitApplication();
    });
    EXPECT_TRUE(window_->runApplication());
    thread.join();
    EXPECT_TRUE(acted) << "the page never showed its first screen";
  }

  // The script's value in the page.
  std::string Page(const std::string& script) {
    return mediator_->mainView().delegate()->executeScript(script, 0).value_or("<none>");
  }
  std::string Text(const std::string& id) {
    return Page("document.getElementById('" + id + "').textContent");
  }
  bool Shown(const std::string& id) {
    return Page("String(!document.getElementById('" + id + "').hidden)") == "true";
  }
  void Click(const std::string& id) { Page("document.getElementById('" + id + "').click(), 1"); }

  // The element's box in the page (which fills the window's content).
  platform::web::Rect Box(const std::string& id) {
    const std::string box = Page(
        "(function (r) { return [r.left, r.top, r.width, r.height]"
        ".map(Math.round).join(' '); })(document.getElementById('" +
        id + "').getBoundingClientRect())");
    platform::web::Rect rect;
    std::istringstream(box) >> rect.x >> rect.y >> rect.width >> rect.height;
    return rect;
  }
  // Whether the user sees the element: it has a box, and what the window
  // shows in its middle is the element (or one of its children), not
  // something over it or nothing at all.
  bool InView(const std::string& id) {
    return Page(
               "(function (e) { var r = e.getBoundingClientRect();"
               " if (r.width === 0 || r.height === 0) return 'false';"
               " var at = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
               " return String(at !== null && (at === e || e.contains(at)));"
               "})(document.getElementById('" +
               id + "'))") == "true";
  }
  // Clicks the middle of the element with the pointer's first button, as the
  // user does: the press and the release go to the view's window.
  void UserClick(const std::string& id) {
    const platform::web::Rect box = Box(id);
    ASSERT_GT(box.width, 0) << id;
    ASSERT_TRUE(platform::web::MainThread::RunAndWait([&] {
      GtkWidget* widget =
          platform::web::NativeWidgetForTesting(mediator_->mainView().delegate()->getWebView());
      GdkDisplay* display = gtk_widget_get_display(widget);
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
      for (GdkEventType type : {GDK_MOTION_NOTIFY, GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        const double x = box.x + box.width / 2.0;
        const double y = box.y + box.height / 2.0;
        if (type == GDK_MOTION_NOTIFY) {
          event->motion.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
          event->motion.send_event = TRUE;
          event->motion.time = GDK_CURRENT_TIME;
          event->motion.x = x;
          event->motion.y = y;
        } else {
          event->button.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(widget)));
          event->button.send_event = TRUE;
          event->button.time = GDK_CURRENT_TIME;
          event->button.x = x;
          event->button.y = y;
          event->button.button = GDK_BUTTON_PRIMARY;
        }
        gdk_event_set_device(event, pointer);
        gtk_widget_event(widget, event);
        gdk_event_free(event);
      }
    }));
  }
  // The colour ("#rrggbb") the window shows at a point of its content; the
  // whole window is also kept as `name`.png in $VANDRY_TEST_SCREENSHOTS, when
  // set, for a person to look at.
  std::string ColourAt(int x, int y, const std::string& name) {
    std::string colour;
    EXPECT_TRUE(platform::web::MainThread::RunAndWait([&] {
      // The screen's own pixels where the window lies: the engine draws the
      // page apart from the window's toolkit drawing.
      GtkWidget* toplevel = window_->appController()->mainWindow()->native().window;
      GdkWindow* gdkWindow = gtk_widget_get_window(toplevel);
      const int width = gdk_window_get_width(gdkWindow);
      const int height = gdk_window_get_height(gdkWindow);
      int left = 0, top = 0;
      gdk_window_get_origin(gdkWindow, &left, &top);
      GdkPixbuf* shot = gdk_pixbuf_get_from_window(
          gdk_screen_get_root_window(gtk_widget_get_screen(toplevel)), left, top, width, height);
      if (!shot)
        return;
      if (const char* folder = std::getenv("VANDRY_TEST_SCREENSHOTS"))
        gdk_pixbuf_save(shot, (std::string(folder) + "/" + name + ".png").c_str(), "png", nullptr,
                        nullptr);
      if (x >= 0 && y >= 0 && x < width && y < height) {
        const guchar* pixel = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) +
                              x * gdk_pixbuf_get_n_channels(shot);
        char text[8];
        std::snprintf(text, sizeof text, "#%02x%02x%02x", pixel[0], pixel[1], pixel[2]);
        colour = text;
      }
      g_object_unref(shot);
    }));
    return colour;
  }
  // How many times the page received `name`.
  size_t TimesReceived(const std::string& name) {
    size_t count = 0;
    for (const LogCapture::Line& line : LogCapture::snapshot()) {
      if (line.component == "JS" && line.message == "messageFromNative: " + name)
        ++count;
    }
    return count;
  }
  // Waits for the page's answer `answer` ("name data") after `before` answers.
  bool Answered(size_t before, const std::string& answer) {
    return WaitUntil(
        [&] {
          Strings now = Answers();
          for (size_t i = before; i < now.size(); ++i) {
            if (now[i] == answer)
              return true;
          }
          return false;
        },
        kPageBound);
  }

  GuiTestEnvironment environment_;
  LogCapture log_;
  coretest::Record record_ = std::make_shared<coretest::CallRecord>();
  coretest::FakeApplicationContext context_{record_};
  ViewMediatorUI* mediator_ = nullptr;
  ViewMediatorUIMac* window_ = nullptr;
  std::string resources_;
};

TEST_F(PageTest, ErrorDialogsShowTheirTextsAndAnswerWithTheirButtons) {
  RunPage([&] {
    // Retry or quit: the texts, the fixes, and the retry answer.
    mediator_->showErrorAlert("vdq.error.install.fileExtraction", BUTTONS_RETRY_QUIT, "702", "",
                              "vdq.error.info.generic.title", "", false,
                              {"mac.openActivityMonitor", "restartMachine"}, "");
    ASSERT_TRUE(WaitUntil([&] { return Shown("errorDialog"); }, kPageBound));
    EXPECT_EQ(Text("errorMessage"), "The installation files could not be extracted.");
    EXPECT_EQ(Text("errorTitle"), "The installation could not continue");
    EXPECT_EQ(Text("errorCode"), "Error code: 702");
    EXPECT_EQ(Page("document.querySelectorAll('#errorFixes li').length"), "2");
    EXPECT_EQ(Text("errorPrimary"), "Retry");
    EXPECT_EQ(Text("errorSecondary"), "Quit");
    size_t before = Answers().size();
    Click("errorPrimary");
    EXPECT_TRUE(Answered(before, "retryClicked"));
    EXPECT_FALSE(Shown("errorDialog"));
    EXPECT_EQ(context_.workflowManager->getCurrentUIAction(), UI_ACTION_RETRY);

    // The system requirements: the confirmation opens its address, and the
    // dialog's quit answers as a cancel.
    mediator_->showErrorAlert("vdq.error.init.compatibility.generic",
                              BUTTONS_SYSTEM_REQUIREMENTS_QUIT, "", "", "", "", false, {}, "");
    ASSERT_TRUE(WaitUntil([&] { return Shown("errorDialog"); }, kPageBound));
    const std::string address = mediator_->getLocalizedUrl("systemRequirements");
    ASSERT_FALSE(address.empty());
    before = Answers().size();
    Click("errorPrimary");
    EXPECT_TRUE(Answered(before, "openurl " + address)) << ::testing::PrintToString(Answers());
    Click("errorSecondary");
    EXPECT_TRUE(Answered(before, "cancelButtonClicked"));
    EXPECT_EQ(context_.workflowManager->getCurrentUIAction(), UI_ACTION_QUIT_REQUESTED);

    // An incompatibility's details are texts, shown as they came; a
    // description that names a fix shows the fix's text.
    mediator_->showIncompatibilityAlert("vdq.error.product.updateRequired",
                                        "vdq.error.product.updateRequired.title", "21",
                                        BUTTONS_SYSTEM_REQUIREMENTS_QUIT, {"Too little memory"});
    ASSERT_TRUE(
        WaitUntil([&] { return Text("errorMessage") == "An update is required."; }, kPageBound));
    EXPECT_EQ(Page("document.querySelector('#errorFixes li').textContent"), "Too little memory");
    mediator_->showErrorAlert("vdq.error.product.platformIneligible.generic", 4, "405", "",
                              "vdq.error.product.noProgress.title", "", false, {},
                              "product.installInVDD");
    ASSERT_TRUE(WaitUntil(
        [&] {
          return Text("errorMessage") == "This application cannot be installed on this computer.";
        },
        kPageBound));
    EXPECT_EQ(Text("errorDescription"),
              "Install the application from the Vandry desktop application");
    EXPECT_EQ(Page("document.querySelectorAll('#errorFixes li').length"), "0");
  });
}

TEST_F(PageTest, TheQuitConfirmationAndTheProxyDialogAnswerWithWhatTheUserEntered) {
  record_->lctEnabled = true;
  RunPage([&] {
    mediator_->sendMessageToView(
        "showQuitConfirmation",
        R"({"isMessageFromNative":"true","showQuitConfirmationFeedback":true,)"
        R"("feedbackOptions":["TakingTooLong","SomethingElse"],)"
        R"("lctData":{"enableLct":true,"lctConsentPrechecked":false}})");
    ASSERT_TRUE(WaitUntil([&] { return Shown("quitDialog"); }, kPageBound));
    EXPECT_EQ(Page("document.querySelectorAll('#feedbackOptions input').length"), "2");
    EXPECT_TRUE(Shown("quitLct"));
    Click("feedbackOption0");
    Click("quitLctConsent");
    size_t before = Answers().size();
    Click("quitYes");
    EXPECT_TRUE(Answered(before, R"(quitConfirmationYesClicked {"feedback":"{\"feedbackOption\":)"
                                 R"(\"TakingTooLong\"}","lctConsentValue":true})"))
        << ::testing::PrintToString(Answers());
    // The native side read both: consent means quit and collect logs.
    EXPECT_EQ(context_.workflowManager->getCurrentUIAction(), UI_ACTION_QUIT_AND_COLLECT_LOGS);

    mediator_->showProxyAlert();
    ASSERT_TRUE(WaitUntil([&] { return Shown("proxyDialog"); }, kPageBound));
    Page("document.getElementById('proxyUserName').value = 'proxy user', 1");
    Page("document.getElementById('proxyPassword').value = 'pa\"ss', 1");
    Click("proxyRemember");
    before = Answers().size();
    Click("proxyLogin");
    ASSERT_TRUE(WaitUntil(
        [&] {
          return context_.workflowManager->getCurrentUIAction() == UI_ACTION_PROXY_CREDENTIALS;
        },
        kPageBound));
    EXPECT_EQ(context_.getProxyCredentials().userName, "proxy user");
    EXPECT_EQ(context_.getProxyCredentials().password, "pa\"ss");
    EXPECT_TRUE(context_.proxyRemember);
    EXPECT_EQ(Page("document.getElementById('proxyPassword').value"), "");
  });
}

TEST_F(PageTest, ProgressMovesTheBarAndTheToastShows) {
  RunPage([&] {
    mediator_->sendMessageToView("showMainScreen", "");
    mediator_->sendMessageToView(
        "updateProgress",
        R"({"progress":"42.500000","progressTitle":"vdq.installation.title",)"
        R"("progressDescription":"vdq.installation.desc.product","minutesLeftMin":"2",)"
        R"("minutesLeftMax":"4","slowDownProgress":"false","isToastTimerNeeded":"false",)"
        R"("showInstallCompleteToast":"false"})");
    ASSERT_TRUE(
        WaitUntil([&] { return Text("progressTitle") == "Installing Vandry"; }, kPageBound));
    EXPECT_TRUE(Shown("mainScreen"));
    EXPECT_EQ(Page("document.getElementById('progressFill').style.width"), "42.5%");
    EXPECT_EQ(Page("document.getElementById('progressBar').getAttribute('aria-valuenow')"), "42");
    EXPECT_EQ(Text("timeLeft"), "About 2 to 4 minutes left");

    // A report below the bar, marked as slowed, holds the bar; the next one
    // above it moves it again.
    auto report = [&](const char* progress, const char* slow) {
      mediator_->sendMessageToView(
          "updateProgress",
          std::string(R"({"progress":")") + progress +
              R"(","progressTitle":"vdq.installation.title.product",)"
              R"("progressDescription":"vdq.installation.desc.product","minutesLeftMin":"0",)"
              R"("minutesLeftMax":"0","slowDownProgress":")" +
              slow + R"(","isToastTimerNeeded":"true"})");
    };
    report("11.000000", "true");
    ASSERT_TRUE(WaitUntil([&] { return Text("timeLeft").empty(); }, kPageBound));
    EXPECT_EQ(Page("document.getElementById('progressFill').style.width"), "42.5%");
    EXPECT_EQ(Page("document.getElementById('progressBar').getAttribute('aria-valuenow')"), "42");
    report("57.250000", "false");
    ASSERT_TRUE(WaitUntil(
        [&] { return Page("document.getElementById('progressFill').style.width") == "57.25%"; },
        kPageBound));
    EXPECT_EQ(Page("document.getElementById('progressBar').getAttribute('aria-valuenow')"), "57");
    EXPECT_FALSE(Shown("toast"));
    mediator_->sendMessageToView("showInstallCompleteToast", "");
    EXPECT_TRUE(WaitUntil([&] { return Shown("toast"); }, kPageBound));
  });
}

// The main screen as the user meets it in a run: the progress is in view from
// the start, the survey that comes a moment later stands below it, and the
// user's clicks on its buttons close it while the progress stays; content
// without questions shows no survey and tells the native side nothing.
TEST_F(PageTest, TheProgressStaysInViewThroughTheSurveyTheUserAnswersOrSkips) {
  auto progress = [&](const char* percent) {
    mediator_->sendMessageToView(
        "updateProgress",
        std::string(R"({"progress":")") + percent +
            R"(","progressTitle":"vdq.installation.title","progressDescription":"",)"
            R"("minutesLeftMin":"3","minutesLeftMax":"5","slowDownProgress":"false"})");
  };
  const std::string questionnaire =
      R"({"error":"false","data":{"questions":[{"question":"What brings you here?"}]}})";
  RunPage([&] {
    mediator_->sendMessageToView("showMainScreen", "");
    progress("10.000000");
    ASSERT_TRUE(
        WaitUntil([&] { return Text("progressTitle") == "Installing Vandry"; }, kPageBound));
    EXPECT_TRUE(InView("progressBar"));
    EXPECT_TRUE(InView("timeLeft"));

    for (const char* button : {"surveySkip", "surveyDone"}) {
      const size_t before = Answers().size();
      mediator_->sendMessageToView("loadSurvey", questionnaire);
      ASSERT_TRUE(WaitUntil([&] { return InView(button); }, kPageBound)) << button;
      EXPECT_EQ(Text("surveyQuestions"), "What brings you here?");
      EXPECT_TRUE(InView("progressBar")) << button;
      EXPECT_TRUE(Answered(before, R"(surveyRendered {"type":"question","intentCategory":"",)"
                                   R"("data":""})"));
      // The screen shows the bar's track in its middle (the engine paints a
      // moment after the page changed).
      const platform::web::Rect bar = Box("progressBar");
      EXPECT_TRUE(WaitUntil(
          [&] {
            return ColourAt(bar.x + bar.width * 3 / 4, bar.y + bar.height / 2,
                            std::string("survey-") + button) == "#d6d6d6";
          },
          kPageBound))
          << button;

      UserClick(button);
      const std::string type = std::string(button) == "surveySkip" ? "Skipped" : "Answered";
      EXPECT_TRUE(Answered(
          before, R"(surveyAction {"type":")" + type + R"(","intentCategory":"","data":""})"))
          << ::testing::PrintToString(Answers());
      EXPECT_TRUE(Answered(before, "surveyAllQuestionsAnswered"));
      EXPECT_FALSE(Shown("surveySection"));
      EXPECT_TRUE(InView("progressBar"));
    }
    progress("60.000000");
    EXPECT_TRUE(WaitUntil(
        [&] { return Page("document.getElementById('progressFill').style.width") == "60%"; },
        kPageBound));
    EXPECT_TRUE(InView("progressBar"));

    // A questionnaire without questions, and none at all: no survey.
    for (const char* empty : {R"({"error":"false","data":{"questions":[]}})",
                              R"({"error":"false","data":{}})", R"({"error":"true","data":{}})"}) {
      const size_t received = TimesReceived("loadSurvey");
      const size_t before = Answers().size();
      mediator_->sendMessageToView("loadSurvey", empty);
      ASSERT_TRUE(WaitUntil([&] { return TimesReceived("loadSurvey") > received; }, kPageBound));
      EXPECT_FALSE(Shown("surveySection")) << empty;
      EXPECT_TRUE(InView("progressBar")) << empty;
      EXPECT_EQ(Answers().size(), before) << empty;
    }
  });
}

// The window's close, minimise and zoom buttons lie over the top strip's left
// end, where the strip leaves them room: the logo starts to their right and
// is seen.
TEST_F(PageTest, TheTopStripLeavesRoomForTheWindowButtons) {
  RunPage([&] {
    int right = 0;
    for (int i = 0; i < 3; ++i) {
      platform::web::Rect button;
      ASSERT_TRUE(WaitUntil(
          [&] {
            EXPECT_TRUE(platform::web::MainThread::RunAndWait(
                [&] { button = window_->appController()->mainWindow()->windowButtonFrame(i); }));
            return button.width > 0;
          },
          kPageBound));
      right = std::max(right, button.x + button.width);
      const platform::web::Rect strip = Box("topStrip");
      EXPECT_GE(button.y, strip.y) << i;
      EXPECT_LE(button.y + button.height, strip.y + strip.height) << i;
    }
    const platform::web::Rect logo = Box("vdLogo");
    EXPECT_GE(logo.x, right + 8) << "the logo at " << logo.x << ", the buttons up to " << right;
    EXPECT_TRUE(WaitUntil(
        [&] {
          return ColourAt(logo.x + logo.width / 2, logo.y + logo.height / 2, "top-strip") ==
                 "#e1251b";
        },
        kPageBound));
  });
}

// A bundle without the autopilot file is the user's: the page asks for no
// such file, so the main view reports no failed load, and the window's close
// button reaches the workflow as the user's quit with no error behind it that
// would ask for a confirmation.
TEST_F(PageTest, WithoutAnAutopilotFileNoLoadFailsAndClosingTheWindowIsAPlainQuit) {
  RunPage([&] {
    mediator_->sendMessageToView("showWelcomeScreen", "");
    ASSERT_TRUE(WaitUntil([&] { return Shown("welcomeScreen"); }, kPageBound));
    ASSERT_TRUE(platform::web::MainThread::RunAndWait([&] {
      gtk_window_close(GTK_WINDOW(window_->appController()->mainWindow()->native().window));
    }));
    ASSERT_TRUE(WaitUntil(
        [&] { return context_.workflowManager->getCurrentUIAction() == UI_ACTION_QUIT_REQUESTED; },
        kPageBound));
    EXPECT_TRUE(Shown("welcomeScreen"));  // the page answered nothing itself
  });
  for (const LogCapture::Line& line : LogCapture::snapshot()) {
    EXPECT_EQ(line.message.find("Error in main html"), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find("Warning in Main View"), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find("autopilot"), std::string::npos) << line.message;
  }
  EXPECT_TRUE(record_->callsStartingWith("WorkflowManager::handleError").empty());
}

TEST_F(PageTest, WithAnAutopilotFileTheWelcomeScreenIsAnsweredByItself) {
  testsupport::TempDir copy;
  std::filesystem::copy(resources_, copy.path(), std::filesystem::copy_options::recursive);
  testsupport::WriteFile(
      copy / "resources/autopilot.json",
      R"({"delayMs": 10, "answers": {"showWelcomeScreen": {"message": "welcomeContinue"},)"
      R"( "showQuitConfirmation": {"message": "quitConfirmationYesClicked",)"
      R"( "data": {"feedback": "", "lctConsentValue": false}}}})");
  resources_ = copy.path();
  RunPage([&] {
    size_t before = Answers().size();
    mediator_->sendMessageToView("showWelcomeScreen",
                                 R"({"showElevationInfo":false,"showSSOInfo":false})");
    EXPECT_TRUE(Answered(before, "welcomeContinue"));
    mediator_->sendMessageToView("showQuitConfirmation", R"({"feedbackOptions":[]})");
    EXPECT_TRUE(Answered(before, R"(quitConfirmationYesClicked {"feedback":"",)"
                                 R"("lctConsentValue":false})"));
    // Only what the file names is answered: answers keep the order of their
    // messages, so none came for the proxy dialog before the next welcome's.
    before = Answers().size();
    mediator_->sendMessageToView("showProxyAlert", "");
    mediator_->sendMessageToView("showWelcomeScreen", "");
    EXPECT_TRUE(Answered(before, "welcomeContinue"));
    EXPECT_EQ(Answers().size(), before + 1) << ::testing::PrintToString(Answers());
  });
}

}  // namespace
