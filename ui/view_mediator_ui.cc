/*
 * Connects the installer's web page, the workflow and the application window. The page's messages
 * come in through static callbacks to processMessageFromView, which answers some itself, forwards
 * others to the elevated process while the workflow is in an admin-only state, and leaves the rest
 * to the base class. Messages for the page go out through sendMessageToView, which first takes the
 * progress reports away and brings the main view forward for dialogs. The page's ready message
 * drives the start: initializeView sends the initial data, starts the workflow once and shows the
 * window. loadTranslations has to run before that, because the initial data carries the page's
 * texts. The translations are shared under a mutex; the current view and the dialog clock are
 * atomics.
 */
#include "ui/view_mediator_ui.h"

#include <sys/stat.h>

#include <set>
#include <sstream>

#include "analytics_wrappers/event_names.h"
#include "analytics_wrappers/ingest_wrapper.h"
#include "analytics_wrappers/qev_wrapper.h"
#include "api/application_context.h"
#include "api/records/workflow_states.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/file_utils.h"
#include "nelvoutils/json_utils.h"
#include "nelvoutils/known_folders.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/string_utils.h"
#include "platform/screen_scale.h"
#include "platform/timing.h"
#include "platform/web_view/local_resources.h"
#include "ui/page_messages.h"
#include "ui/view_mediator_window.h"
#include "ui/web_view_delegate.h"

namespace {

constexpr char kClass[] = "ViewMediatorUI";
constexpr char kTesterLibrary[] = "HTMLViewTester.dylib";
constexpr char kDefaultLocale[] = "en_US";

IApplicationContext* Context() {
  return IApplicationContext::getInstance();
}

// Null when there is no context as well as when the context has no manager, so callers need to
// test just one pointer.
IWorkflowManager* Workflow() {
  IApplicationContext* context = Context();
  return context ? context->getWorkflowManager() : nullptr;
}

ViewMediatorUIMac* Window() {
  return ViewMediatorUIMac::current();
}

// The parser's error text is dropped and only success is reported. After a failure `value` must
// not be relied on; parseTranslations resets it for that reason.
bool ParseJson(const std::string& text, Json::Value& value) {
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  return Json::parseFromStream(builder, in, &value, &errors);
}

// A locale names a file: only a plain name (letters, digits, "_", "-") may,
// so one from the command line never reaches outside the translations folder.
bool IsPlainLocale(const std::string& locale) {
  // The loop below finds nothing wrong with an empty name, which would then stand for a file
  // called ".json".
  if (locale.empty())
    return false;
  for (char c : locale) {
    // Explicit ASCII ranges keep the answer independent of the process's C locale, and bytes
    // outside ASCII match none of them. "pt_BR" passes; "../en_US" fails at its first dot.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-';
    if (!plain)
      return false;
  }
  return true;
}

// Puts the locale into the path unchecked, so it must have passed IsPlainLocale or be
// kDefaultLocale.
std::string TranslationFile(const std::string& locale) {
  return platform::web::LocalResourceRoot() + "/translations/" + locale + ".json";
}

// stat follows symbolic links, so a link to a regular file counts. A missing path, a directory or
// a failed stat gives false.
bool IsRegularFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The messages whose dialog time counts: the user's answers that close it.
bool ClosesADialog(const std::string& name) {
  return name == PageMessage::kQuitConfirmationNoClicked ||
         name == PageMessage::kQuitConfirmationYesClicked || name == PageMessage::kRetryClicked ||
         name == PageMessage::kProxyAlertLoginButtonClicked;
}

// Always handled in this process: they open things or start programs for the
// user (never from the elevated child, which runs as root) or answer the
// page's own screens.
bool AlwaysHandledHere(const std::string& name) {
  // processMessageFromView asks this before it considers forwarding, so a name left out of the set
  // goes to the elevated process whenever an admin-only state is current and this process is not
  // the admin one.
  static const std::set<std::string> names = {PageMessage::kOpenUrl,
                                              PageMessage::kOpenFileURL,
                                              PageMessage::kOpenTaskManager,
                                              PageMessage::kEditLocationClicked,
                                              PageMessage::kOpenVDD,
                                              PageMessage::kSurveyRendered,
                                              PageMessage::kSurveyAction,
                                              PageMessage::kSurveyAllQuestionsAnswered,
                                              PageMessage::kSummaryContinueClicked};
  return names.count(name) != 0;
}

}  // namespace

float getScreenScaleFactor() {
  return platform::ScreenScaleFactor();
}

// An empty `screenScaleFactor` is replaced here because calling an empty std::function throws;
// getInitialUIData can then call the member without a test.
ViewMediatorUI::ViewMediatorUI(int argc, char** argv, platform::web::WebViewFactory& webViews,
                               std::function<float()> screenScaleFactor)
    : mainView_(webViews),
      signInView_(webViews),
      type3View_(webViews),
      screenScaleFactor_(screenScaleFactor ? std::move(screenScaleFactor)
                                           : std::function<float()>(getScreenScaleFactor)) {
  // Runs in the body, when every member exists: it fills testerLibrary_ and registerHTMLView_,
  // whose own initialisers would otherwise overwrite the result.
  loadTester(argc, argv);
}

ViewMediatorUI::~ViewMediatorUI() {
  if (testerLibrary_.isLoaded()) {
    // The entry point has to be looked up and called while the library is still loaded. The views
    // are members and outlive this body, so the pointers registered with the library are still
    // valid during the call.
    if (auto finalize =
            reinterpret_cast<FinalizeTesterFn>(testerLibrary_.getSymbol("finalizeTester")))
      finalize();
    // The pointer leads into the library's code and would dangle after the unload.
    registerHTMLView_ = nullptr;
    testerLibrary_.unload();
  }
  // The views go with their members, each leaving the proxy manager first.
}

ViewMediatorUI* ViewMediatorUI::current() {
  IApplicationContext* context = Context();
  return context ? dynamic_cast<ViewMediatorUI*>(context->getViewMediator()) : nullptr;
}

// The library is optional: a missing folder, file or entry point ends the step quietly and the run
// goes on without it.
void ViewMediatorUI::loadTester(int argc, char** argv) {
  std::string folder;
  if (!NelvoUtils::GetKnownFolderPath(NelvoUtils::KnownFolder::kMachineMakerFolder, folder))
    return;
  const std::string path = folder + "/" + kTesterLibrary;
  if (!IsRegularFile(path) || !testerLibrary_.load(path))
    return;
  InstallerLog(nelvo::kLogInfo, kClass, "Loaded the view tester library %s", path.c_str());
  // Stays null when the library has no such symbol; createWebViews tests for that before it
  // registers the views.
  registerHTMLView_ =
      reinterpret_cast<RegisterHTMLViewFn>(testerLibrary_.getSymbol("registerHTMLView"));
  if (auto initialize =
          reinterpret_cast<InitializeTesterFn>(testerLibrary_.getSymbol("initializeTester")))
    initialize(argc, argv);
}

// `locale` is both input and output: on a fallback the caller's string becomes "en_US", so that it
// names the file whose texts are in use.
void ViewMediatorUI::loadTranslations(std::string& locale) {
  std::string text;
  // The name is checked first, and the short circuit keeps a refused one from being made into a
  // path at all.
  if (!IsPlainLocale(locale) || !IsRegularFile(TranslationFile(locale))) {
    InstallerLog(nelvo::kLogWarn, kClass, "No translations for the locale %s; using %s",
                 locale.c_str(), kDefaultLocale);
    locale = kDefaultLocale;
  }
  const std::string path = TranslationFile(locale);
  // Even the default file may be absent. Then `text` stays empty and the translations end up as an
  // empty object, without an error in the log.
  if (IsRegularFile(path) && !NelvoUtils::FileUtils::ReadFileContents(path, text)) {
    InstallerLog(nelvo::kLogError, kClass, "Failed to read %s", path.c_str());
    text.clear();
  }
  {
    // The lock must end with this block: parseTranslations takes the same mutex, which is not
    // recursive, and would deadlock.
    std::lock_guard hold(translationsMutex_);
    translationText_ = std::move(text);
  }
  parseTranslations();
}

// Rebuilds translations_ from the text kept in memory, without reading the file again. Whatever
// the text holds, the result is a JSON object, empty when the text is empty, malformed or, say, an
// array.
void ViewMediatorUI::parseTranslations() {
  std::lock_guard hold(translationsMutex_);
  Json::Value parsed;
  // Empty text is let through before the parser sees it, since it means "no translations" and not
  // a broken file worth an error line.
  if (!translationText_.empty() && (!ParseJson(translationText_, parsed) || !parsed.isObject())) {
    InstallerLog(nelvo::kLogError, kClass, "The translations are not a JSON object");
    parsed = Json::Value();
  }
  translations_ = parsed.isObject() ? parsed : Json::Value(Json::objectValue);
}

void ViewMediatorUI::createWebViews(platform::web::ParentView* parent, const std::string& mainUrl) {
  IApplicationContext* context = Context();
  HtmlViewInitData main;
  main.parentViewPtr = parent;
  main.initUrl = mainUrl;
  // The callbacks get this pointer back as void* and cast it straight to ViewMediatorUI*, so it
  // must be stored as exactly that type and not as a pointer to the base class.
  main.callbackContext = this;
  main.messageCallbackFnPtr = &ViewMediatorUI::OnMainViewMessage;
  main.loadErrorCallbackFnPtr = &ViewMediatorUI::OnMainViewLoadError;
  main.loadWarningCallbackFnPtr = &ViewMediatorUI::OnMainViewLoadWarning;
  main.localPagesOnly = true;
  if (context != nullptr)
    main.originForFileSystem = context->config.getOriginForFileSystem();
  if (!mainView_.create(main))
    InstallerLog(nelvo::kLogError, kClass, "Failed to create the main view for %s",
                 mainUrl.c_str());

  // The sign-in view waits hidden until a sign-in page has loaded.
  HtmlViewInitData signIn;
  signIn.parentViewPtr = parent;
  signIn.showOnInit = false;
  signIn.callbackContext = this;
  signIn.loadCompleteCallbackFnPtr = &ViewMediatorUI::OnQisLoadComplete;
  signIn.loadErrorCallbackFnPtr = &ViewMediatorUI::OnQisLoadError;
  signIn.loadWarningCallbackFnPtr = &ViewMediatorUI::OnQisLoadWarning;
  if (!signInView_.create(signIn))
    InstallerLog(nelvo::kLogError, kClass, "Failed to create the sign-in view");

  // The tester receives the addresses of members, not copies. They hold until the destructor has
  // called finalizeTester.
  if (registerHTMLView_ != nullptr) {
    registerHTMLView_("main", &mainView_);
    registerHTMLView_("qis", &signInView_);
  }
}

void ViewMediatorUI::OnMainViewMessage(const std::string& message, const std::string& data,
                                       void* context) {
  static_cast<ViewMediatorUI*>(context)->processMessageFromView(message, data);
}

void ViewMediatorUI::OnMainViewLoadError(int errorType, const std::string& url, int code, void*) {
  InstallerLog(nelvo::kLogError, kClass, "Error in main html type: %d url: %s code:%d", errorType,
               url.c_str(), code);
  // The bundle's own page failing is not the network's fault: retrying would
  // fail the same way.
  const std::string localPrefix = std::string(platform::web::kLocalScheme) + "://";
  // Comparing with rfind at position 0 is a prefix test. An error goes on to the workflow when its
  // type is 1 and the address is not a local one; the others end with the log line above.
  if (errorType != 1 || url.rfind(localPrefix, 0) == 0)
    return;
  if (ViewMediatorUIMac* window = Window())
    window->showMainView();
  if (IWorkflowManager* workflow = Workflow())
    workflow->handleError(212, true);
}

void ViewMediatorUI::OnMainViewLoadWarning(int errorType, const std::string& pageUrl,
                                           const std::string& failingUrl, int code, void*) {
  InstallerLog(nelvo::kLogWarn, kClass,
               "Warning in Main View: Main Url: %s , Error in loading Url: %s type: %d code:%d",
               pageUrl.c_str(), failingUrl.c_str(), errorType, code);
}

void ViewMediatorUI::startDialogClock() {
  // A dialog that opens while the clock is running replaces the earlier start, so the time counts
  // from the latest one.
  dialogStartMs_.store(platform::Timing::NowMs());
}

void ViewMediatorUI::stopDialogClock() {
  // Taking the start and resetting it to -1 in one atomic step means a second answer, or one
  // without a dialog, finds -1 and adds nothing.
  const int64_t start = dialogStartMs_.exchange(-1);
  if (start < 0)
    return;
  // Whole seconds, rounded down for each dialog: a start at 1000 and an answer at 4700 add 3,
  // while 900 ms add 0. A negative difference counts as 0 below.
  const int64_t seconds = (platform::Timing::NowMs() - start) / 1000;
  dialogTotal_.fetch_add(static_cast<int32_t>(seconds > 0 ? seconds : 0));
}

// The order of the tests matters. Messages that concern this process's own page and window return
// early; what remains may stop the dialog clock and is then either forwarded or handled by the
// base class, not both.
void ViewMediatorUI::processMessageFromView(const std::string& name, const std::string& data) {
  namespace M = PageMessage;
  if (name == M::kDocumentReady) {
    // The page gets its data and the window is shown before the launch is reported.
    initializeView(true);
    QEVWrapper::getInstance()->sendServiceEvent(EventName::kUiLaunch);
    IngestWrapper::getInstance()->sendEvent(EventName::kUiLaunch, "Boot Strap", "success", "binary",
                                            "", {});
    return;
  }
  if (name == M::kDocumentExpired) {
    initializeView(false);
    return;
  }
  if (name == M::kTopNavDragStart) {
    if (ViewMediatorUIMac* window = Window())
      window->OnTopNavDragStart();
    return;
  }
  if (name == M::kTopNavDoubleClick) {
    if (ViewMediatorUIMac* window = Window())
      window->zoomWindow();
    return;
  }
  if (name == M::kVdLogoClick) {
    IngestWrapper* ingest = IngestWrapper::getInstance();
    ingest->sendEvent("", ingest->getSubCategoryForScreen(), "click", "vdlogo", "", {});
    return;
  }
  if (name == M::kLogMessage) {
    // As the page wrote it, but on one line: the page cannot forge lines.
    InstallerLog(nelvo::kLogTrace, "MainJs", "%s", WebViewDelegate::LogText(data).c_str());
    return;
  }
  if (name == M::kSendToastAnalytics) {
    sendToastAnalytics(data);
    return;
  }
  if (AlwaysHandledHere(name)) {
    ViewMediatorBase::processMessageFromView(name, data);
    return;
  }
  // There is no return here on purpose: the answer must still stop the dialog clock and reach the
  // workflow below.
  if (name == M::kQuitConfirmationYesClicked) {
    if (ViewMediatorUIMac* window = Window())
      window->setCloseButtonEnabled(window->getMainWindow(), false);
  }

  // Has to come before the forwarding, which returns early; the time is counted in this process,
  // whichever one handles the answer.
  if (ClosesADialog(name))
    stopDialogClock();
  IApplicationContext* context = Context();
  IWorkflowManager* workflow = Workflow();
  if (context != nullptr && workflow != nullptr && !context->isAdmin &&
      HasWorkflowFlag(workflow->getCurrentState(), WorkflowFlag::kAdminOnly)) {
    InstallerLog(nelvo::kLogDebug, kClass, "Forwarding %s to the elevated process", name.c_str());
    // The return below applies even without a gateway, so in an admin-only state the message is
    // not handled here instead.
    if (IMessageGateway* gateway = context->getMessageGateway())
      gateway->sendViewMediatorMessage(name, data, true);
    return;
  }
  ViewMediatorBase::processMessageFromView(name, data);
}

void ViewMediatorUI::sendMessageToView(const std::string& name, const std::string& data) {
  namespace M = PageMessage;
  // True means the message was a progress report and has been dealt with; it must not reach the
  // page under its own name.
  if (takeProgressMessage(name, data))
    return;
  ViewMediatorUIMac* window = Window();
  if (name == M::kShowErrorAlert || name == M::kShowProxyAlert ||
      name == M::kShowCompatibilityErrorAlert) {
    InstallerLog(nelvo::kLogTrace, kClass, "Sending error message to UI message: %s data: %s",
                 name.c_str(), data.c_str());
    if (window != nullptr) {
      window->showMainView();
      window->bringApplicationToFront();
    }
    startDialogClock();
  } else if (name == M::kShowQuitConfirmation) {
    // The quit dialog is drawn by the page in the main view, so the type-3 window has to go
    // whichever view is recorded as current.
    if (window != nullptr)
      window->hideQisType3Window();
    currentView_.store(0);
    if (window != nullptr) {
      window->showMainView();
      window->bringApplicationToFront();
    }
    // The quit dialog over the product's own installation is not the user's
    // waiting time.
    IWorkflowManager* workflow = Workflow();
    // Without a workflow there is no such installation to exclude, and the time counts.
    if (workflow == nullptr || workflow->getCurrentState() != INSTALLING_ASYNC_PRODUCT)
      startDialogClock();
  }
  InstallerLog(nelvo::kLogTrace, kClass, "Sending message to UI: %s", name.c_str());
  mainView_.sendMessageToView(name, data);
}

void ViewMediatorUI::quitApplication() {
  if (ViewMediatorUIMac* window = Window())
    window->quitApplication();
}

// A missing key and a value that is not a string both give an empty string, which getInitialUIData
// takes as the sign to use its built-in title.
std::string ViewMediatorUI::getLocalizedString(const std::string& key) {
  std::lock_guard hold(translationsMutex_);
  // find looks a key up without adding it, as operator[] on a non-const value would. The pointer
  // leads into translations_, so the text is copied out while the lock is held.
  const Json::Value* text =
      translations_.isObject() ? translations_.find(key.data(), key.data() + key.size()) : nullptr;
  return text != nullptr && text->isString() ? text->asString() : std::string();
}

std::string ViewMediatorUI::getLocalizedUrl(const std::string& key) {
  IApplicationContext* context = Context();
  // The key "help" is looked up as "vdq.url.help", or as "vdq.url.help.stage" outside production.
  // The staging name does not fall back to the plain one: without a text of its own the result is
  // empty.
  std::string name = "vdq.url." + key;
  if (context != nullptr && context->config.isNonProductionEnvironment())
    name += ".stage";
  std::string url = getLocalizedString(name);
  if (context != nullptr)
    StringUtils::ReplaceAll(url, "{productName}", context->config.getSapCode());
  return url;
}

void ViewMediatorUI::showWindow(const std::string& title) {
  // The title goes through dockProgress_, which supplies the text the window shows, so it must be
  // set before windowTitle() is asked. It is kept even when there is no window yet.
  dockProgress_.setTitle(title);
  if (ViewMediatorUIMac* window = Window())
    window->showWindow(dockProgress_.windowTitle());
}

void ViewMediatorUI::hideWindow() {
  if (ViewMediatorUIMac* window = Window())
    window->hideWindow();
}

void ViewMediatorUI::setProxyCredentials(const std::string& userName, const std::string& password) {
  mainView_.setAuthProxy(userName, password);
  signInView_.setAuthProxy(userName, password);
  type3View_.setAuthProxy(userName, password);
}

std::string ViewMediatorUI::getInitialUIData(std::string& title) {
  parseTranslations();
  IApplicationContext* context = Context();
  // Stands in when there is no context, so the reads of `config` below need no null tests.
  ConfigXml empty;
  ConfigXml& config = context != nullptr ? context->config : empty;
  const bool inApp = config.isInAppInstaller();
  const std::string productName = config.getProductName();

  // With the text "{appName} Setup" and a product called "Foo" the title becomes "Foo Setup". An
  // empty or missing text leads to the built-in title instead.
  title = getLocalizedString(inApp ? "vdq.window.title.inAppInstaller" : "vdq.window.title");
  if (!title.empty())
    StringUtils::ReplaceAll(title, "{appName}", productName);
  else
    title = inApp ? "Talvo " + productName : "Talvo Vandry";

  Json::Value data(Json::objectValue);
  data["applicationName"] = productName;
  data["sapCode"] = config.getSapCode();
  data["platform"] = "mac";
  // Some flags here are the strings "true" and "false", others further down real JSON booleans.
  // The page receives them as different types, so changing one changes what its scripts compare. A
  // scale of 2 gives "true", 1 gives "false".
  data["isHighDpi"] = screenScaleFactor_() > 1 ? "true" : "false";
  data["locale"] = context != nullptr ? context->locale : std::string();
  data["isTestWorkflow"] = context != nullptr && context->isTestWorkflow ? "true" : "false";
  data["environment"] = config.getEnvironment();
  data["autoDeleteAfterInstall"] =
      context != nullptr && context->installSource == 0 ? "true" : "false";
  {
    // Held just for the copy: getLocalizedString and parseTranslations lock the same mutex, so
    // holding it through the whole method would deadlock.
    std::lock_guard hold(translationsMutex_);
    data["localizationStringMap"] = translations_;
  }
  data["isVDDOnly"] = config.isDesktopClientProduct();
  data["inAppInstaller"] = inApp;
  data["surveyTestFlag"] = context != nullptr && context->isSurveyTestMode();
  // Only test bundles carry the page's autopilot; the page asks for the file
  // only when told, as a request for a missing one is a failed load.
  if (IsRegularFile(platform::web::LocalResourceRoot() + "/resources/autopilot.json"))
    data[PageField::kAutopilot] = "true";
  return JsonUtils::WriteCompact(data);
}

void ViewMediatorUI::initializeView(bool firstLoad) {
  std::string title;
  const std::string data = getInitialUIData(title);
  // Sent before the workflow starts, so that the page's texts go out ahead of the workflow's own
  // messages.
  sendMessageToView(firstLoad ? PageMessage::kInitialize : PageMessage::kReinitialize, data);
  showStatusScreen(0);
  // A second "documentReady" (a page that loaded again) finds the workflow
  // running already.
  if (firstLoad && !workflowStarted_.exchange(true)) {
    // The flag is already set at this point, so a start that fails is logged and not tried again
    // by a later load. An expired page comes with `firstLoad` false and leaves the flag alone.
    IWorkflowManager* workflow = Workflow();
    if (workflow == nullptr || !workflow->StartWorkflow())
      InstallerLogTagged(nelvo::kLogError, kClass, "StartWFError", "Failed to start workflow.");
  }
  if (ViewMediatorUIMac* window = Window()) {
    window->bringApplicationToFront();
    window->showMainView();
  }
  showWindow(title);
}

// Does its work without a window too, with sizes of 0; the views are still switched and the
// current view recorded.
void ViewMediatorUI::switchToMainView() {
  ViewMediatorUIMac* window = Window();
  const int width = window != nullptr ? window->getWindowWidth() : 0;
  const int height = window != nullptr ? window->getWindowHeight() : 0;
  mainView_.resize(width, height, 0, 0);
  signInView_.hide();
  mainView_.show();
  // Reads the old view, so it must stay ahead of the store below: the type-3 window needs hiding
  // only if it was the current one.
  if (currentView_.load() == 2 && window != nullptr)
    window->hideQisType3Window();
  currentView_.store(0);
}

void ViewMediatorUI::switchToQisView() {
  // Chooses what the main page shows, since its top strip stays visible above the sign-in view.
  if (showSSOInfo.load())
    showWebSSOPollingScreen();
  else
    showPELKScreen();
  ViewMediatorUIMac* window = Window();
  const int width = window != nullptr ? window->getWindowWidth() : 0;
  const int height = window != nullptr ? window->getWindowHeight() : 0;
  mainView_.resize(width, kTopStripHeight, 0, 0);
  mainView_.show();
  // The sign-in view takes what the strip leaves: in a window 600 high it is 560 high and starts
  // at 40. A window no higher than the strip, or none at all, gives 0 instead of a negative
  // height.
  signInView_.resize(width, height > kTopStripHeight ? height - kTopStripHeight : 0, 0,
                     kTopStripHeight);
  signInView_.show();
  if (currentView_.load() == 2 && window != nullptr)
    window->hideQisType3Window();
  currentView_.store(1);
}

void ViewMediatorUI::sendToastAnalytics(const std::string& data) {
  Json::Value toast;
  if (!ParseJson(data, toast) || !toast.isObject()) {
    InstallerLog(nelvo::kLogError, kClass, "Inside sendToastAnalytics, json data parsing FAILURE");
    return;
  }
  // The names with dots are plain member names, not paths into nested objects. A missing member or
  // one that is not a string gives an empty string; the lookup may add a null member, which stays
  // in this local copy.
  auto text = [&toast](const char* member) {
    const Json::Value& value = toast[member];
    return value.isString() ? value.asString() : std::string();
  };
  const std::string value = text(EventField::kValue);
  const std::string type = text(EventField::kType);
  const std::string subType = text("event.subType");
  const std::string action = text("content.action");
  InstallerLog(nelvo::kLogInfo, kClass,
               "Inside sendToastAnalytics, json data parsing SUCCESS | eventValue: %s | "
               "eventType: %s | eventSubType: %s",
               value.c_str(), type.c_str(), subType.c_str());
  IngestWrapper::EventParams params;
  // An absent action is left out of the parameters instead of being sent as an empty one.
  if (!action.empty())
    params["content.action"] = action;
  if (IngestWrapper::getInstance()->sendEvent("", "Boot Strap", type, subType, value, params))
    InstallerLog(nelvo::kLogInfo, kClass, "Inside sendToastAnalytics, Analytics posting SUCCESS");
  else
    InstallerLog(nelvo::kLogError, kClass, "Inside sendToastAnalytics, Analytics posting FAILURE");
}
