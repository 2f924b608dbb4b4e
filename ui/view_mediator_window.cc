#include "ui/view_mediator_window.h"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "api/application_context.h"
#include "api/records/workflow_states.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"
#include "platform/screen_scale.h"
#include "platform/termination_signals.h"
#include "platform/timing.h"
#include "platform/web_view/main_thread.h"
#include "platform/web_view/toolkit.h"
#include "ui/app_controller.h"
#include "ui/dock_tile_progress.h"
#include "ui/view_mediator_ui.h"

using platform::web::MainThread;

namespace {

constexpr const char* kClass = "ViewMediatorUI";
// The exit code of a run the user ended before it reached its end.
constexpr int32_t kQuitByUser = 215;

bool IsRegularFile(const std::string& path) {
  struct stat facts {};
  return stat(path.c_str(), &facts) == 0 && S_ISREG(facts.st_mode);
}

// The end of a piece of work handed to the main thread: it has run, or it was
// dropped (no main thread took it, or it stopped first), whichever happens.
class HandedWork {
 public:
  void finish() {
    std::lock_guard hold(mutex_);
    finished_ = true;
    changed_.notify_all();
  }
  void waitFor(std::chrono::nanoseconds bound) {
    std::unique_lock hold(mutex_);
    changed_.wait_for(hold, bound, [this] { return finished_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool finished_ = false;
};

// Finishes its work when it goes, with the last copy of the task that holds it.
class FinishOnDestruction {
 public:
  explicit FinishOnDestruction(std::shared_ptr<HandedWork> work) : work_(std::move(work)) {}
  FinishOnDestruction(const FinishOnDestruction&) = delete;
  FinishOnDestruction& operator=(const FinishOnDestruction&) = delete;
  ~FinishOnDestruction() { work_->finish(); }

 private:
  std::shared_ptr<HandedWork> work_;
};

}  // namespace

ViewMediatorUIMac::ViewMediatorUIMac() = default;

ViewMediatorUIMac::~ViewMediatorUIMac() {
  // The shell's windows belong to the main thread; a run's shell is gone by
  // now (runApplication ends with it). One left by a loop that never ended
  // goes with the process's last owner, who is then the only user.
  if (controller_ && !MainThread::RunAndWait([this] { controller_.reset(); }))
    controller_.reset();
}

ViewMediatorUIMac* ViewMediatorUIMac::current() {
  IApplicationContext* context = IApplicationContext::getInstance();
  return context ? dynamic_cast<ViewMediatorUIMac*>(context->getViewMediatorUIMac()) : nullptr;
}

void ViewMediatorUIMac::loadTranslations(std::string& locale) {
  // The context calls this right after making the mediator.
  ViewMediatorUI* mediator = ViewMediatorUI::current();
  if (mediator == nullptr) {
    InstallerLog(nelvo::kLogError, kClass, "loadTranslations(%s): no windowed mediator",
                 locale.c_str());
    return;
  }
  mediator->loadTranslations(locale);
}

bool ViewMediatorUIMac::withController(const std::function<void(AppController&)>& work) {
  bool ran = false;
  MainThread::RunAndWait([&] {
    if (controller_) {
      work(*controller_);
      ran = true;
    }
  });
  return ran;
}

void ViewMediatorUIMac::postToController(std::function<void(AppController&)> work) {
  MainThread::Post([this, work = std::move(work)] {
    if (controller_)
      work(*controller_);
  });
}

bool ViewMediatorUIMac::runApplication() {
  if (!platform::web::InitializeToolkit()) {
    const char* display = getenv("DISPLAY");
    const std::string reason = display != nullptr && *display != '\0'
                                   ? std::string("cannot open the display ") + display
                                   : std::string("no display (DISPLAY is not set)");
    InstallerLog(nelvo::kLogError, kClass, "runApplication: %s; the window cannot be shown",
                 reason.c_str());
    fprintf(stderr, "The installer's window cannot be shown: %s.\n", reason.c_str());
    return false;
  }
  // Asked here, before the workflow starts: other threads get the answer the
  // main thread kept (the hardware summary reads it from a worker).
  platform::ScreenScaleFactor();

  terminating_.store(false);
  controller_ = std::make_unique<AppController>([this] { terminate(); });
  auto onSignal = [this](int number) {
    InstallerLog(nelvo::kLogInfo, kClass, "Signal %d received: ending the run", number);
    IApplicationContext* context = IApplicationContext::getInstance();
    IWorkflowManager* workflow = context != nullptr ? context->getWorkflowManager() : nullptr;
    if (workflow != nullptr && workflow->getExitCode() == 0 && !context->terminate.load() &&
        workflow->getCurrentState() != TERMINATE_ZEQ)
      workflow->setExitCode(kQuitByUser);
    terminate();
  };
  // A signal the run was started to ignore stays ignored.
  std::vector<unsigned> watches;
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    if (!platform::SignalIgnored(number))
      watches.push_back(
          platform::web::WatchSignal(number, [onSignal, number] { onSignal(number); }));
  }
  // The launch finishes in the loop's first turn, as the page's messages and
  // the window operations it triggers need the loop running.
  MainThread::Post([this] {
    if (controller_)
      controller_->applicationDidFinishLaunching();
  });
  platform::web::RunMainLoop();
  for (unsigned watch : watches)
    platform::web::StopWatchingSignal(watch);

  // The main thread accepts no more work, so a workflow thread waiting for it
  // is released and the context's teardown can join it; the views go here,
  // before the windows that hold them.
  controller_->applicationWillTerminate();
  controller_.reset();
  return true;
}

void ViewMediatorUIMac::terminate() {
  if (!terminating_.exchange(true))
    platform::web::QuitMainLoop();
}

MainWindow* ViewMediatorUIMac::getMainWindow() {
  MainWindow* window = nullptr;
  withController([&](AppController& controller) { window = controller.mainWindow(); });
  return window;
}

void ViewMediatorUIMac::setCloseButtonEnabled(MainWindow* window, bool enabled) {
  withController([&](AppController& controller) {
    if (window != nullptr &&
        (window == controller.mainWindow() || window == controller.qisType3Window()))
      window->setDeletable(enabled);
  });
}

std::string ViewMediatorUIMac::getWindowDimsArgument() {
  if (getMainWindow() == nullptr)
    return "";
  return "--dims=" + std::to_string(getWindowX()) + ":" + std::to_string(getWindowY()) + ":" +
         std::to_string(getWindowWidth()) + ":" + std::to_string(getWindowHeight()) + ":" +
         (isWindowZoomed() ? "1" : "0");
}

void ViewMediatorUIMac::bringApplicationToFront() {
  postToController([](AppController& controller) { controller.mainWindow()->present(); });
}

void ViewMediatorUIMac::showMainView() {
  withController([](AppController& controller) { controller.showMainView(); });
}

void ViewMediatorUIMac::showQisView() {
  withController([](AppController& controller) { controller.showQisView(); });
}

void ViewMediatorUIMac::showWindow(const std::string& title) {
  withController([&](AppController& controller) {
    controller.mainWindow()->setTitle(title);
    controller.localizeMenu(controller.mainMenu());
    controller.mainWindow()->present();
    controller.adjustTrafficLights();
  });
}

void ViewMediatorUIMac::hideWindow() {
  withController([](AppController& controller) { controller.mainWindow()->hide(); });
}

void ViewMediatorUIMac::setWindowTitle(const std::string& title) {
  withController([&](AppController& controller) { controller.mainWindow()->setTitle(title); });
}

void ViewMediatorUIMac::setWindowIcon(const platform::web::TileImage* image) {
  withController([&](AppController& controller) {
    MainWindow* window = controller.mainWindow();
    const std::string icon = DockTileProgress::iconPath();
    if (image != nullptr)
      window->setIcon(*image);
    else if (IsRegularFile(icon))
      window->setIconFile(icon);
    else
      window->clearIcon();
  });
}

void ViewMediatorUIMac::quitApplication() {
  // The application decides: outside the run's end the workflow asks the
  // user first.
  postToController([](AppController& controller) { controller.terminateApplication(); });
}

void ViewMediatorUIMac::setActivationPolicy(int32_t policy) {
  // Anything but the regular policy keeps the windows off the task bar and
  // the pager.
  auto apply = [policy](AppController& controller) {
    controller.mainWindow()->setSkipTaskbarAndPager(policy != 0);
    if (MainWindow* type3 = controller.qisType3Window())
      type3->setSkipTaskbarAndPager(policy != 0);
  };
  if (MainThread::IsCurrent()) {
    if (controller_)
      apply(*controller_);
    return;
  }
  // The run ends right after this: the windows leave the task bar first. The
  // wait ends when the main thread has carried the change out, or has dropped
  // it (it no longer runs); half a second bounds it should the main thread be
  // busy, and then the change follows on its own.
  auto handed = std::make_shared<HandedWork>();
  postToController([apply, finish = std::make_shared<FinishOnDestruction>(handed)](
                       AppController& controller) { apply(controller); });
  handed->waitFor(platform::Timing::Real(std::chrono::milliseconds(500)));
}

void ViewMediatorUIMac::OnTopNavDragStart() {
  InstallerLog(nelvo::kLogInfo, kClass, "OnTopNavDragStart()");
  withController([](AppController& controller) { controller.mainWindow()->beginMoveDrag(); });
}

void ViewMediatorUIMac::zoomWindow() {
  withController([](AppController& controller) { controller.mainWindow()->toggleMaximized(); });
}

bool ViewMediatorUIMac::isWindowZoomed() {
  bool zoomed = false;
  withController([&](AppController& controller) { zoomed = controller.mainWindow()->maximized(); });
  return zoomed;
}

int ViewMediatorUIMac::getWindowX() {
  int value = 0;
  withController([&](AppController& controller) { value = controller.mainWindow()->frame().x; });
  return value;
}

int ViewMediatorUIMac::getWindowY() {
  int value = 0;
  withController([&](AppController& controller) { value = controller.mainWindow()->frame().y; });
  return value;
}

int ViewMediatorUIMac::getWindowWidth() {
  int value = 0;
  withController(
      [&](AppController& controller) { value = controller.mainWindow()->frame().width; });
  return value;
}

int ViewMediatorUIMac::getWindowHeight() {
  int value = 0;
  withController(
      [&](AppController& controller) { value = controller.mainWindow()->frame().height; });
  return value;
}

void ViewMediatorUIMac::showQisType3Window() {
  withController([](AppController& controller) { controller.showQisType3Window(); });
}

void ViewMediatorUIMac::hideQisType3Window() {
  postToController([](AppController& controller) { controller.hideQisType3Window(); });
}

void ViewMediatorUIMac::setQisType3WindowTitle(const std::string& title) {
  withController([&](AppController& controller) {
    if (MainWindow* window = controller.qisType3Window())
      window->setTitle(title);
  });
}

platform::web::ParentView* ViewMediatorUIMac::getQisType3ParentView() {
  platform::web::ParentView* view = nullptr;
  withController([&](AppController& controller) { view = controller.qisType3MainView(); });
  return view;
}
