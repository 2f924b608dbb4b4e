// The windowed run's application on a private display: its main loop with the
// bundle's page, the window operations from the workflow's side, and its end
// by a quit or a signal. The core's side is the recording context.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analytics_wrappers/ingest_wrapper.h"
#include "analytics_wrappers/qev_wrapper.h"
#include "analytics_wrappers/testing/recording_analytics.h"
#include "api/records/workflow_states.h"
#include "api/testing/fake_application_context.h"
#include "platform/web_view/gtk_parent.h"
#include "platform/web_view/local_resources.h"
#include "platform/web_view/main_thread.h"
#include "platform/web_view/testing/gui_test_environment.h"
#include "testbed/support/build_paths.h"
#include "testbed/support/log_capture.h"
#include "ui/app_controller.h"
#include "ui/application_shell.h"
#include "ui/view_mediator_ui.h"
#include "ui/view_mediator_window.h"

namespace {

using platform::web::MainThread;
using platform::web::Rect;
using testsupport::GuiTestEnvironment;
using testsupport::LogCapture;
using Strings = std::vector<std::string>;

// Waits on a worker for `done`, polling; the bound is far above the work's time.
using testsupport::WaitUntil;

// A page's load and answers in a real window on a busy machine.
constexpr auto kPageBound = std::chrono::seconds(120);

// What the page logged of the messages it received, in order.
Strings Transcript() {
  Strings names;
  const std::string prefix = "messageFromNative: ";
  for (const LogCapture::Line& line : LogCapture::snapshot()) {
    if (line.component == "JS" && line.message.rfind(prefix, 0) == 0)
      names.push_back(line.message.substr(prefix.size()));
  }
  return names;
}

size_t Count(const Strings& names, const std::string& name) {
  return static_cast<size_t>(std::count(names.begin(), names.end(), name));
}

class WindowedApplicationTest : public ::testing::Test {
 protected:
  explicit WindowedApplicationTest(bool withWindowManager = false)
      : environment_(withWindowManager) {}

  void SetUp() override {
    ASSERT_TRUE(environment_.ready()) << "no display";
    platform::web::SetLocalResourceRoot(build_paths::kBundleResources);
    coretest::InstallRecordingAnalytics(record_);
    context_.locale = "en_US";
    context_.config.setValue("productName", "Vandry");
    auto mediator = std::make_unique<ViewMediatorUI>(0, nullptr);
    mediator_ = mediator.get();
    context_.viewMediator = std::move(mediator);
    auto window = std::make_unique<ViewMediatorUIMac>();
    window_ = window.get();
    context_.viewMediatorUIMac = std::move(window);
    std::string locale = context_.locale;
    window_->loadTranslations(locale);
    // The teardown's part that matters to the windows: the views go first.
    context_.onEndRun = [this] { context_.viewMediator.reset(); };
  }
  void TearDown() override {
    context_.viewMediator.reset();
    context_.viewMediatorUIMac.reset();
    platform::web::SetLocalResourceRoot("");
    QEVWrapper::destroyInstance();
    IngestWrapper::destroyInstance();
  }

  bool WorkflowStarted() { return record_->contains("WorkflowManager::StartWorkflow"); }

  // Runs the application on this thread and `worker` beside it; the run ends
  // when the worker does (also when it stopped at a failed assertion).
  bool RunWithWorker(const std::function<void()>& worker, bool quitAfterwards = true) {
    std::thread thread([&] {
      worker();
      if (quitAfterwards) {
        // As the workflow's terminating step does before it quits.
        context_.terminate.store(true);
        window_->quitApplication();
      }
    });
    const bool ran = window_->runApplication();
    thread.join();
    return ran;
  }

  // Reads the main window's state on the main thread.
  template <typename T>
  T OnMain(const std::function<T(MainWindow&)>& read) {
    T value{};
    MainWindow* window = window_->getMainWindow();
    if (window != nullptr)
      MainThread::RunAndWait([&] { value = read(*window); });
    return value;
  }
  bool MainVisible() {
    return OnMain<bool>([](MainWindow& window) { return window.visible(); });
  }
  bool Type3Visible() {
    bool visible = false;
    MainThread::RunAndWait([&] {
      AppController* controller = window_->appController();
      visible = controller != nullptr && controller->qisType3Window()->visible();
    });
    return visible;
  }
  Rect MainFrame() {
    return OnMain<Rect>([](MainWindow& window) { return window.frame(); });
  }
  Rect ViewFrame(WebViewWrapper& view) {
    Rect frame;
    MainThread::RunAndWait([&] {
      if (view.delegate() != nullptr)
        frame = view.delegate()->getWebView()->frame();
    });
    return frame;
  }

  // Runs `work` with the shell on the main thread while this thread waits.
  void WithShell(const std::function<void(AppController&)>& work) {
    ASSERT_TRUE(MainThread::RunAndWait([&] {
      ASSERT_NE(window_->appController(), nullptr);
      work(*window_->appController());
    }));
  }
  // What a window manager's close button does.
  static void Close(MainWindow* window) { gtk_window_close(GTK_WINDOW(window->native().window)); }
  // A key press of `accelerator` in the window, as the toolkit dispatches it.
  static void Press(MainWindow* window, const char* accelerator) {
    guint key = 0;
    GdkModifierType modifiers{};
    gtk_accelerator_parse(accelerator, &key, &modifiers);
    gtk_accel_groups_activate(G_OBJECT(window->native().window), key, modifiers);
  }
  // The quits the page's "cancelButtonClicked" has asked the workflow for.
  size_t QuitRequests() {
    return record_->callsStartingWith("WorkflowManager::setCurrentUIAction(4)").size();
  }

  GuiTestEnvironment environment_;
  LogCapture log_;
  coretest::Record record_ = std::make_shared<coretest::CallRecord>();
  coretest::FakeApplicationContext context_{record_};
  ViewMediatorUI* mediator_ = nullptr;
  ViewMediatorUIMac* window_ = nullptr;
};

TEST_F(WindowedApplicationTest, OpensThePageStartsTheWorkflowOnceAndEndsWhenTheWorkflowQuits) {
  // Before the application runs there is no window to act on.
  EXPECT_EQ(window_->getMainWindow(), nullptr);
  EXPECT_EQ(window_->getWindowDimsArgument(), "");

  bool ranToEnd = false;
  const bool ran = RunWithWorker([&] {
    ASSERT_TRUE(WaitUntil([&] { return WorkflowStarted(); }, kPageBound));
    ASSERT_TRUE(
        WaitUntil([&] { return Count(Transcript(), "showSpinnerScreen") == 1; }, kPageBound));
    ASSERT_TRUE(WaitUntil([&] { return MainVisible(); }, kPageBound));
    EXPECT_EQ(OnMain<std::string>([](MainWindow& window) { return window.title(); }),
              "Talvo Vandry Installer");
    EXPECT_EQ(Transcript(), (Strings{"initialize", "showSpinnerScreen"}));

    // The window operations from this (the workflow's) thread.
    window_->hideWindow();
    EXPECT_FALSE(MainVisible());
    window_->bringApplicationToFront();
    EXPECT_TRUE(WaitUntil([&] { return MainVisible(); }, kPageBound));

    const Rect frame = MainFrame();
    EXPECT_EQ(frame.width, AppController::kMainWindowWidth);
    EXPECT_EQ(frame.height, AppController::kMainWindowHeight);
    EXPECT_EQ(window_->getWindowDimsArgument(),
              "--dims=" + std::to_string(frame.x) + ":" + std::to_string(frame.y) + ":" +
                  std::to_string(frame.width) + ":" + std::to_string(frame.height) + ":0");
    EXPECT_EQ(window_->getWindowWidth(), frame.width);
    EXPECT_EQ(window_->getWindowHeight(), frame.height);

    window_->showQisView();
    EXPECT_EQ(mediator_->currentView(), 1);
    EXPECT_EQ(ViewFrame(mediator_->mainView()), (Rect{0, 0, frame.width, 40}));
    EXPECT_EQ(ViewFrame(mediator_->signInView()), (Rect{0, 40, frame.width, frame.height - 40}));
    window_->showMainView();
    EXPECT_EQ(mediator_->currentView(), 0);
    EXPECT_EQ(ViewFrame(mediator_->mainView()), (Rect{0, 0, frame.width, frame.height}));

    window_->showQisType3Window();
    EXPECT_TRUE(Type3Visible());
    EXPECT_FALSE(MainVisible());
    window_->hideQisType3Window();
    EXPECT_TRUE(WaitUntil([&] { return !Type3Visible() && MainVisible(); }, kPageBound));

    // A reload re-sends the page's state without a second start.
    mediator_->mainView().delegate()->executeScript("location.reload()", 0);
    EXPECT_TRUE(WaitUntil([&] { return Count(Transcript(), "reinitialize") == 1; }, kPageBound))
        << ::testing::PrintToString(Transcript());
    EXPECT_TRUE(
        WaitUntil([&] { return Count(Transcript(), "showSpinnerScreen") == 2; }, kPageBound));
    EXPECT_EQ(record_->callsStartingWith("WorkflowManager::StartWorkflow").size(), 1u);
    ranToEnd = true;
  });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(ranToEnd);
  EXPECT_TRUE(record_->contains("FakeApplicationContext::endRun"));
  EXPECT_EQ(context_.workflowManager->getExitCode(), 0);
  // The run is over: the window operations find no window.
  EXPECT_EQ(window_->getMainWindow(), nullptr);
  EXPECT_EQ(window_->getWindowWidth(), 0);
}

class WindowedSignalTest : public WindowedApplicationTest,
                           public ::testing::WithParamInterface<int> {};

TEST_P(WindowedSignalTest, ASignalEndsTheRunAsTheUsersQuit) {
  const bool ran = RunWithWorker(
      [&] {
        ASSERT_TRUE(WaitUntil([&] { return WorkflowStarted(); }, kPageBound));
        kill(getpid(), GetParam());
      },
      false);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(record_->contains("FakeApplicationContext::endRun"));
  EXPECT_EQ(context_.workflowManager->getExitCode(), 215);
}

// SIGHUP: the terminal the run was started from went away.
INSTANTIATE_TEST_SUITE_P(Signals, WindowedSignalTest, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

TEST_F(WindowedApplicationTest, ASignalKeepsTheExitCodeOfARunThatHadOne) {
  context_.workflowManager->setExitCode(81);
  const bool ran = RunWithWorker(
      [&] {
        ASSERT_TRUE(WaitUntil([&] { return WorkflowStarted(); }, kPageBound));
        kill(getpid(), SIGINT);
      },
      false);
  EXPECT_TRUE(ran);
  EXPECT_EQ(context_.workflowManager->getExitCode(), 81);
}

// Every way out during the run (the workflow's quit, the menu's Quit and its
// shortcut, the main window's close button and Ctrl+W) asks the workflow,
// which answers with its quit confirmation, and the application keeps
// running; once the workflow is in its terminating state the same quit ends
// it.
TEST_F(WindowedApplicationTest, QuitsDuringTheRunAskTheWorkflowAndEndItOnlyInTheTerminatingState) {
  bool ended = false;
  const bool ran = RunWithWorker(
      [&] {
        ASSERT_TRUE(WaitUntil([&] { return WorkflowStarted() && MainVisible(); }, kPageBound));
        const std::vector<std::pair<std::string, std::function<void()>>> attempts = {
            {"quitApplication", [&] { window_->quitApplication(); }},
            {"menu Quit",
             [&] {
               WithShell([](AppController& shell) {
                 shell.mainMenu()->item(0).submenu()->item(0).activate();
               });
             }},
            {"Ctrl+Q",
             [&] {
               WithShell([](AppController& shell) { Press(shell.mainWindow(), "<Control>q"); });
             }},
            {"close button",
             [&] { WithShell([](AppController& shell) { Close(shell.mainWindow()); }); }},
            {"Ctrl+W",
             [&] {
               WithShell([](AppController& shell) { Press(shell.mainWindow(), "<Control>w"); });
             }},
        };
        for (const auto& [name, attempt] : attempts) {
          const size_t before = QuitRequests();
          attempt();
          EXPECT_TRUE(WaitUntil([&] { return QuitRequests() == before + 1; }, kPageBound)) << name;
          EXPECT_TRUE(MainVisible()) << name;
        }
        EXPECT_FALSE(record_->contains("FakeApplicationContext::endRun"));

        context_.workflowManager->setCurrentState(TERMINATE_ZEQ);
        const size_t before = QuitRequests();
        WithShell([](AppController& shell) { Press(shell.mainWindow(), "<Control>q"); });
        EXPECT_EQ(QuitRequests(), before);
        ended = true;
      },
      false);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(ended);
  EXPECT_TRUE(record_->contains("FakeApplicationContext::endRun"));
}

// A run ending in the fatal-error state quits through the terminating
// handler, which sets the run's terminate flag first: that quit ends the
// application with the record's exit code. The user's quit before it still
// asks the workflow.
TEST_F(WindowedApplicationTest, ARunEndingInTheFatalErrorStateQuitsOnceTheHandlerHasRun) {
  const bool ran = RunWithWorker(
      [&] {
        ASSERT_TRUE(WaitUntil([&] { return WorkflowStarted() && MainVisible(); }, kPageBound));
        context_.workflowManager->setCurrentState(FATAL_ERROR_STATE);
        window_->quitApplication();
        ASSERT_TRUE(WaitUntil([&] { return QuitRequests() == 1; }, kPageBound));

        // The terminating handler's last steps.
        context_.workflowManager->setExitCode(81);
        context_.terminate.store(true);
        window_->hideWindow();
        window_->quitApplication();
      },
      false);
  EXPECT_TRUE(ran);
  EXPECT_TRUE(record_->contains("FakeApplicationContext::endRun"));
  EXPECT_EQ(context_.workflowManager->getExitCode(), 81);
}

// Closing the type-3 sign-in window (its close button or Ctrl+W) goes back to
// the main window with the spinner and starts the sign-in again.
TEST_F(WindowedApplicationTest, ClosingTheType3WindowReturnsToTheMainViewAndRestartsTheSignIn) {
  const bool ran = RunWithWorker([&] {
    ASSERT_TRUE(WaitUntil([&] { return WorkflowStarted() && MainVisible(); }, kPageBound));
    ASSERT_TRUE(
        WaitUntil([&] { return Count(Transcript(), "showSpinnerScreen") == 1; }, kPageBound));
    for (const char* how : {"close button", "Ctrl+W"}) {
      const size_t spinners = Count(Transcript(), "showSpinnerScreen");
      window_->showQisView();
      window_->showQisType3Window();
      ASSERT_TRUE(Type3Visible());
      context_.workflowManager->setCurrentState(SHOWING_TYPE3_SIGNIN_SCREEN);
      WithShell([&](AppController& shell) {
        if (std::string(how) == "close button")
          Close(shell.qisType3Window());
        else
          Press(shell.qisType3Window(), "<Control>w");
      });
      EXPECT_TRUE(WaitUntil([&] { return !Type3Visible() && MainVisible(); }, kPageBound)) << how;
      EXPECT_EQ(mediator_->currentView(), 0) << how;
      EXPECT_EQ(context_.workflowManager->getCurrentState(), START_SIGNIN_WORKFLOW) << how;
      EXPECT_TRUE(WaitUntil(
          [&] { return Count(Transcript(), "showSpinnerScreen") == spinners + 1; }, kPageBound))
          << how;
    }
  });
  EXPECT_TRUE(ran);
}

// The main menu is translated when the window shows: "{0}" becomes the
// product name and a title without a translation stays. Leaving the task bar
// (the terminating handler's activation policy) marks both windows before
// the call returns.
TEST_F(WindowedApplicationTest, TheMenuIsTranslatedAndThePolicyTakesBothWindowsOffTheTaskBar) {
  const bool ran = RunWithWorker([&] {
    ASSERT_TRUE(WaitUntil([&] { return WorkflowStarted() && MainVisible(); }, kPageBound));
    WithShell([](AppController& shell) {
      platform::web::Menu* menu = shell.mainMenu();
      EXPECT_EQ(menu->item(0).title(), "Vandry Installer");
      EXPECT_EQ(menu->item(0).submenu()->title(), "Vandry Installer");
      EXPECT_EQ(menu->item(0).submenu()->item(0).title(), "Quit Vandry Installer");
      EXPECT_EQ(menu->item(2).submenu()->item(0).title(), "Minimize");

      platform::web::Menu small("", true);
      platform::web::Menu& sub = small.addSubmenu("Installer");
      sub.addItem("About");
      sub.addSeparator();
      sub.addItem("No such key {0}");
      small.addItem("Quit");
      shell.localizeMenu(&small);
      shell.localizeMenu(nullptr);
      EXPECT_EQ(small.item(0).title(), "Vandry Installer");
      EXPECT_EQ(sub.item(0).title(), "About Vandry Installer");
      EXPECT_EQ(sub.item(2).title(), "No such key {0}");
      EXPECT_EQ(small.item(1).title(), "Quit Vandry Installer");
    });

    // The run ends right after the call: the windows are off when it returns.
    ApplicationShell::setActivationPolicy(ApplicationShell::kActivationPolicyProhibited);
    bool off = false;
    MainThread::RunAndWait([&] {
      AppController* shell = window_->appController();
      off = shell != nullptr && shell->mainWindow()->skipsTaskbar() &&
            shell->mainWindow()->skipsPager() && shell->qisType3Window()->skipsTaskbar() &&
            shell->qisType3Window()->skipsPager();
    });
    EXPECT_TRUE(off);
  });
  EXPECT_TRUE(ran);
}

// The main window has no frame: its three buttons lie over the page's top
// left corner, stay there whatever the window's size, and the close button
// is the user's quit.
TEST_F(WindowedApplicationTest, TheWindowButtonsKeepTheirPlacesAfterResizes) {
  const bool ran = RunWithWorker([&] {
    ASSERT_TRUE(WaitUntil([&] { return WorkflowStarted() && MainVisible(); }, kPageBound));
    EXPECT_FALSE(OnMain<bool>([](MainWindow& window) { return window.decorated(); }));
    for (const Rect size : {Rect{0, 0, 700, 480}, Rect{0, 0, 1040, 760}}) {
      WithShell([&](AppController& shell) { shell.mainWindow()->resize(size.width, size.height); });
      ASSERT_TRUE(WaitUntil(
          [&] {
            const Rect frame = MainFrame();
            return frame.width == size.width && frame.height == size.height;
          },
          kPageBound));
      for (int i = 0; i < 3; ++i) {
        Rect button;
        ASSERT_TRUE(WaitUntil(
            [&] {
              button =
                  OnMain<Rect>([&](MainWindow& window) { return window.windowButtonFrame(i); });
              return button.x == AppController::kWindowButtonX[i] &&
                     button.y + button.height == AppController::kWindowButtonBottom;
            },
            kPageBound))
            << "button " << i << " at " << button.x << "," << button.y << " " << button.width << "x"
            << button.height << " in " << size.width << "x" << size.height;
        EXPECT_GT(button.width, 0);
      }
    }
    const size_t before = QuitRequests();
    WithShell([](AppController& shell) { shell.mainWindow()->clickWindowButton(0); });
    EXPECT_TRUE(WaitUntil([&] { return QuitRequests() == before + 1; }, kPageBound));
    EXPECT_TRUE(MainVisible());
  });
  EXPECT_TRUE(ran);
}

class ZoomTest : public WindowedApplicationTest {
 protected:
  ZoomTest() : WindowedApplicationTest(true) {}
};

TEST_F(ZoomTest, ZoomMaximisesTheWindowAndASecondZoomGivesItsSizeBack) {
  const bool ran = RunWithWorker([&] {
    ASSERT_TRUE(WaitUntil([&] { return WorkflowStarted() && MainVisible(); }, kPageBound));
    window_->zoomWindow();
    ASSERT_TRUE(WaitUntil([&] { return window_->isWindowZoomed(); }, kPageBound));
    const std::string zoomed = window_->getWindowDimsArgument();
    EXPECT_EQ(zoomed.substr(zoomed.size() - 2), ":1") << zoomed;
    EXPECT_GT(window_->getWindowWidth(), AppController::kMainWindowWidth);

    window_->zoomWindow();
    ASSERT_TRUE(WaitUntil([&] { return !window_->isWindowZoomed(); }, kPageBound));
    const std::string back = window_->getWindowDimsArgument();
    EXPECT_EQ(back.substr(back.size() - 2), ":0") << back;
    EXPECT_TRUE(WaitUntil(
        [&] { return window_->getWindowWidth() == AppController::kMainWindowWidth; }, kPageBound));
  });
  EXPECT_TRUE(ran);
}

// The main window cannot enter full screen: the window manager's fullscreen
// is undone.
TEST_F(ZoomTest, AFullscreenRequestLeavesTheWindowOutOfFullscreen) {
  const bool ran = RunWithWorker([&] {
    ASSERT_TRUE(WaitUntil([&] { return WorkflowStarted() && MainVisible(); }, kPageBound));
    WithShell([](AppController& shell) {
      gtk_window_fullscreen(GTK_WINDOW(shell.mainWindow()->native().window));
    });
    EXPECT_TRUE(WaitUntil(
        [&] {
          return OnMain<bool>([](MainWindow& window) {
            return window.fullscreenRefusals() >= 1 && !window.fullscreen();
          });
        },
        kPageBound));
  });
  EXPECT_TRUE(ran);
}

}  // namespace
