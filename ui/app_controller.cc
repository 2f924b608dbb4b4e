#include "ui/app_controller.h"

#include "core/api/application_context.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"
#include "platform/web_view/local_resources.h"
#include "platform/web_view/toolkit.h"
#include "ui/page_messages.h"
#include "ui/view_mediator_ui.h"

namespace {
constexpr char kClass[] = "AppController";
}  // namespace

AppController::AppController()
    : mainWindow_(std::make_unique<MainWindow>(kMainWindowWidth, kMainWindowHeight, "")),
      qisType3Window_(std::make_unique<MainWindow>(kMainWindowWidth, kMainWindowHeight, "")) {
  qisType3MainView_ = qisType3Window_.get();
  // Closing the main window asks the workflow, which answers with its quit
  // confirmation; the window stays.
  mainWindow_->onCloseRequest([this] {
    if (viewMediator_ != nullptr)
      viewMediator_->processMessageFromView(PageMessage::kCancelButtonClicked, "");
  });
  qisType3Window_->onCloseRequest([this] { hideQisType3Window(); });
}

AppController::~AppController() = default;

std::string AppController::pageUrl() {
  return platform::web::LocalPageUrl("resources/index.html");
}

void AppController::applicationDidFinishLaunching() {
  platform::web::AcceptAllCookies();
  viewMediator_ = ViewMediatorUI::current();
  if (viewMediator_ == nullptr) {
    InstallerLog(nelvo::kLogError, kClass, "applicationDidFinishLaunching: no windowed mediator");
    return;
  }
  viewMediator_->createWebViews(mainView(), pageUrl());
}

void AppController::applicationWillTerminate() {
  viewMediator_ = nullptr;
  if (IApplicationContext* context = IApplicationContext::getInstance())
    context->endRun();
}

void AppController::showMainView() {
  if (viewMediator_ != nullptr)
    viewMediator_->switchToMainView();
}

void AppController::showQisView() {
  if (viewMediator_ != nullptr)
    viewMediator_->switchToQisView();
}

void AppController::showQisType3Window() {
  mainWindow_->hide();
  if (qisType3Window_)
    qisType3Window_->present();
}

void AppController::hideQisType3Window() {
  if (qisType3Window_)
    qisType3Window_->hide();
  mainWindow_->present();
}

void AppController::setQisType3Window(std::unique_ptr<MainWindow> window) {
  if (qisType3MainView_ == qisType3Window_.get())
    qisType3MainView_ = window.get();
  qisType3Window_ = std::move(window);
}
