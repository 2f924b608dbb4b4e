/*
 * Owns the installer's main window, a second window for QIS Type 3 sign-in and the menu, and turns
 * attempts to close or quit into requests to the workflow. The constructor wires the windows and
 * the menu; applicationDidFinishLaunching then fetches the mediator and has it create the web
 * views. Closing the main window sends the page's cancel message, while quitting first passes
 * applicationShouldTerminate. Closing the second window returns to the main view and the start of
 * sign-in. viewMediator_ is set at launch and cleared at termination, so the methods that use it
 * check it for null.
 */
#include "ui/app_controller.h"

#include "api/application_context.h"
#include "api/records/workflow_states.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/string_utils.h"
#include "platform/web_view/local_resources.h"
#include "platform/web_view/toolkit.h"
#include "ui/page_messages.h"
#include "ui/view_mediator_ui.h"

namespace {
constexpr char kClass[] = "AppController";
}  // namespace

// Hides the window and keeps it, which lets showQisType3Window present it again; false tells the
// caller not to close it. The workflow is sent back to sign-in last, when the main view is already
// showing.
bool Type3WindowDelegate::windowShouldClose(AppController& controller) {
  controller.hideQisType3Window();
  // Already on the main thread, where the main view is shown.
  controller.showMainView();
  if (ViewMediatorUI* mediator = ViewMediatorUI::current())
    mediator->showStatusScreen(0);
  IApplicationContext* context = IApplicationContext::getInstance();
  if (IWorkflowManager* workflow = context != nullptr ? context->getWorkflowManager() : nullptr)
    workflow->setCurrentState(START_SIGNIN_WORKFLOW);
  return false;
}

AppController::AppController(std::function<void()> terminate)
    : terminate_(std::move(terminate)),
      mainWindow_(std::make_unique<MainWindow>(kMainWindowWidth, kMainWindowHeight, "")),
      qisType3Window_(std::make_unique<MainWindow>(kMainWindowWidth, kMainWindowHeight, "")) {
  // A non-owning pointer that has to follow its window when setQisType3Window replaces it.
  qisType3MainView_ = qisType3Window_.get();
  // Closing the main window asks the workflow, which answers with its quit
  // confirmation; the window stays.
  mainWindow_->onCloseRequest([this] { windowShouldClose(); });
  addShortcuts(*mainWindow_, [this] { windowShouldClose(); });
  buildMainMenu();
  awakeFromNib();
}

void AppController::awakeFromNib() {
  mainWindow_->setDecorated(false);
  mainWindow_->addWindowButtons([this] { windowShouldClose(); },
                                [this] { mainWindow_->minimize(); },
                                [this] { mainWindow_->toggleMaximized(); });
  mainWindow_->onResize([this] { windowDidResize(); });
}

void AppController::adjustTrafficLights() {
  // The three indexes match the three handlers given to addWindowButtons: close, minimize,
  // maximize.
  for (int i = 0; i < 3; ++i)
    mainWindow_->placeWindowButton(i, kWindowButtonX[i], kWindowButtonBottom);
}

void AppController::addShortcuts(MainWindow& window, std::function<void()> close) {
  // Ctrl+Q goes through the quit check in either window, while Ctrl+W does what closing that
  // particular window does.
  window.addShortcut("<Control>q", [this] { terminateApplication(); });
  window.addShortcut("<Control>w", std::move(close));
}

// The English titles double as lookup keys in localizeMenu, so renaming an item here changes the
// text it asks for.
void AppController::buildMainMenu() {
  mainMenu_ = std::make_unique<platform::web::Menu>("", true);
  platform::web::Menu& application = mainMenu_->addSubmenu("Installer");
  application.addItem("Quit", [this] { terminateApplication(); });
  platform::web::Menu& edit = mainMenu_->addSubmenu("Edit");
  // The page's own editing answers these (and their shortcuts).
  edit.addItem("Undo");
  edit.addItem("Redo");
  edit.addSeparator();
  edit.addItem("Cut");
  edit.addItem("Copy");
  edit.addItem("Paste");
  edit.addItem("Select All");
  platform::web::Menu& window = mainMenu_->addSubmenu("Window");
  window.addItem("Minimize", [this] { mainWindow_->minimize(); });
  window.addItem("Zoom", [this] { mainWindow_->toggleMaximized(); });
  mainMenu_->addSubmenu("Help");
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
  watchQisType3Window();
  viewMediator_->createWebViews(mainView(), pageUrl());
  mainWindow_->refuseFullscreen();
  adjustTrafficLights();
}

void AppController::applicationWillTerminate() {
  // Cleared before the run ends, so that a close request arriving meanwhile finds no mediator and
  // sends nothing.
  viewMediator_ = nullptr;
  if (IApplicationContext* context = IApplicationContext::getInstance())
    context->endRun();
}

// Without a context there is no workflow to ask, and the quit goes ahead. A refusal also sends the
// cancel message, so the user gets the workflow's question instead of silence.
bool AppController::applicationShouldTerminate() {
  IApplicationContext* context = IApplicationContext::getInstance();
  IWorkflowManager* workflow = context != nullptr ? context->getWorkflowManager() : nullptr;
  // The terminating handler sets the flag before it quits; it serves the
  // fatal-error state too, whose quit would otherwise be turned into a
  // question no workflow step reads any more.
  if (context == nullptr || context->terminate.load() ||
      (workflow != nullptr && workflow->getCurrentState() == TERMINATE_ZEQ))
    return true;
  InstallerLog(nelvo::kLogInfo, kClass, "Quit refused: the workflow asks the user first");
  if (viewMediator_ != nullptr)
    viewMediator_->processMessageFromView(PageMessage::kCancelButtonClicked, "");
  return false;
}

void AppController::terminateApplication() {
  if (applicationShouldTerminate() && terminate_)
    terminate_();
}

bool AppController::windowShouldClose() {
  if (viewMediator_ != nullptr)
    viewMediator_->processMessageFromView(PageMessage::kCancelButtonClicked, "");
  return false;
}

// Walks the menu depth first; an item without a submenu passes null, which ends the recursion. A
// translated title replaces the key it was found by, so this is meant for a menu that still has
// its original titles.
void AppController::localizeMenu(platform::web::Menu* menu) {
  if (menu == nullptr || viewMediator_ == nullptr)
    return;
  IApplicationContext* context = IApplicationContext::getInstance();
  const std::string productName = context != nullptr ? context->config.getProductName() : "";
  for (size_t i = 0; i < menu->itemCount(); ++i) {
    platform::web::MenuItem& item = menu->item(i);
    if (item.isSeparator())
      continue;
    // "Quit" is looked up as "vdq.menu.Quit", and a "{0}" in the result becomes the product name.
    // An empty result leaves the title as it was.
    std::string text = viewMediator_->getLocalizedString("vdq.menu." + item.title());
    StringUtils::ReplaceAll(text, "{0}", productName);
    if (!text.empty()) {
      item.setTitle(text);
      if (item.submenu() != nullptr)
        item.submenu()->setTitle(text);
    }
    localizeMenu(item.submenu());
  }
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
  // Compared before the move, while the old window still exists, since the assignment below
  // destroys it. A null window is allowed and leaves both pointers null.
  if (qisType3MainView_ == qisType3Window_.get())
    qisType3MainView_ = window.get();
  qisType3Window_ = std::move(window);
  watchQisType3Window();
}

void AppController::watchQisType3Window() {
  if (!qisType3Window_)
    return;
  // Handlers belong to a window, so a replacement needs them attached anew. The close button and
  // Ctrl+W share this one.
  auto close = [this] { type3WindowDelegate_.windowShouldClose(*this); };
  qisType3Window_->onCloseRequest(close);
  addShortcuts(*qisType3Window_, close);
}
