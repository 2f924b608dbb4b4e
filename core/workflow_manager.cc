/*
 * Runs the installer as a state machine on one worker thread. Each step first deals with a pending
 * user action, then calls the handler that the state tables give for the current state. The run's
 * facts sit in live_ under recordMutex_, while state and action live in atomics that are merged
 * into the record when it is read as a whole. That record and the progress record are sent to the
 * other process when they differ from the last exchanged copy, and records received from it
 * replace the local ones. Errors, dialogs and quits go through the same record, and an ended run
 * shows no further alert.
 */
#include "core/workflow_manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "analytics_wrappers/event_names.h"
#include "analytics_wrappers/ingest_wrapper.h"
#include "analytics_wrappers/qev_wrapper.h"
#include "api/application_context.h"
#include "api/config/config_xml.h"
#include "api/records/installer_errors.h"
#include "core/neighbours.h"
#include "core/temporary_copy.h"
#include "elevation/install_helper_interface.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/file_utils.h"
#include "nelvoutils/known_folders.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/process_utils.h"
#include "nelvoutils/string_utils.h"
#include "nelvoutils/system_level_mutex.h"
#include "nelvoutils/system_level_semaphore.h"
#include "platform/executable_path.h"
#include "platform/machine_names.h"
#include "platform/timing.h"

namespace {

constexpr const char* kClass = "WorkflowManager";
constexpr std::chrono::milliseconds kStepPeriod{50};
// Packet types of the two records that syncWorkflowState and syncProgressState send. Both
// processes must use the same numbers, or a record would be read as the wrong kind.
constexpr int32_t kWorkflowStatePacket = 6;
constexpr int32_t kProgressStatePacket = 8;

// Takes no lock, since setCurrentUIAction calls it while recordMutex_ may be held.
void LogUIAction(int32_t action) {
  InstallerLog(nelvo::kLogTrace, kClass,
               "WorkflowManager::setCurrentUIAction : Current UI action set to : %d", action);
}

// Picks the screens on which handleNetworkError quietly restarts the sign-in a few times before it
// shows an error. A screen not listed here gets the error at once.
bool IsSignInScreen(int32_t screen) {
  return screen == SPINNER_BETWEEN_WELCOME_PELK || screen == PELK_SCREEN ||
         screen == SPINNER_BEFORE_PELK_TYPE3 || screen == SPINNER_BEFORE_WEBSSO_POLLING_SCREEN ||
         screen == SPINNER_AFTER_WEBSSO_POLLING_SCREEN;
}

}  // namespace

// Fills both tables before any thread exists. The workflow thread later reads them without a lock,
// so they must not change after StartWorkflow.
WorkflowManager::WorkflowManager(IApplicationContext& owner, const Neighbours& neighbours)
    : owner_(owner), neighbours_(neighbours) {
  initStateTable();
  initScreenTable();
  // Starts as null, so a creation that sets nothing leaves null in installHelperBridge rather than
  // a stray pointer.
  CommBridge* bridge = nullptr;
  InstallHelperInterface::createCommBridge(bridge);
  installHelperBridge.store(bridge);
}

// Joins the workflow thread first, because its handlers are what may still use the library threads
// and the bridge. The join returns only after owner_.terminate is set, as that flag is the loop's
// one exit; the destructor does not set it, so the owner must have done so before.
WorkflowManager::~WorkflowManager() {
  if (workflowThreadRunning_)
    workflowThread_.join();
  // The library's step ends on its own (a download ends with the run's
  // terminate flag); the library is unloaded only after it.
  downloadThread_.join();
  installThread_.join();
  // The workflow thread was the bridge's only user.
  CommBridge* bridge = installHelperBridge.exchange(nullptr);
  InstallHelperInterface::destroyCommBridge(bridge);
}

// Joins two tables by name: a row gives a state's id, its name and the name of its handler, and
// kHandlers turns that last name into a method. A new handler has to be entered here under exactly
// the name its row uses.
void WorkflowManager::initStateTable() {
  // The handlers built so far; the other states' handlers join as they come.
  static const std::map<std::string, Handler> kHandlers = {
      {"handleAcquireLocks", &WorkflowManager::handleAcquireLocks},
      {"handleCheckGeneralSystemRequirements",
       &WorkflowManager::handleCheckGeneralSystemRequirements},
      {"handleCheckForProxy", &WorkflowManager::handleCheckForProxy},
      {"handleCheckForNetwork", &WorkflowManager::handleCheckForNetwork},
      {"handleCheckForPlatformCompatibility",
       &WorkflowManager::handleCheckForPlatformCompatibility},
      {"handleCheckProductSystemRequirements",
       &WorkflowManager::handleCheckProductSystemRequirements},
      {"handleDownloadTVDApplicationXml", &WorkflowManager::handleDownloadTVDApplicationXml},
      {"handleDownloadAndLoadQFX", &WorkflowManager::handleDownloadAndLoadQFX},
      {"StartInstallWorkflow", &WorkflowManager::StartInstallWorkflow},
      {"handlePostTVDInstallAdmin", &WorkflowManager::handlePostTVDInstallAdmin},
      {"handlePostTVDInstallParent", &WorkflowManager::handlePostTVDInstallParent},
      {"handleLaunchTDS", &WorkflowManager::handleLaunchTDS},
      {"handleInstallAsyncProduct", &WorkflowManager::handleInstallAsyncProduct},
      {"handleInstallProduct", &WorkflowManager::handleInstallProduct},
      {"handlePostProductInstall", &WorkflowManager::handlePostProductInstall},
      {"handleLaunchVDD", &WorkflowManager::handleLaunchVDD},
      {"handleLaunchAlreadyInstalledProduct",
       &WorkflowManager::handleLaunchAlreadyInstalledProduct},
      {"handleTerminate", &WorkflowManager::handleTerminate},
      {"handleShowWelcomeScreen", &WorkflowManager::handleShowWelcomeScreen},
      {"handleStartSigninWorkflow", &WorkflowManager::handleStartSigninWorkflow},
      {"handleSigninComplete", &WorkflowManager::handleSigninComplete},
      {"handleShowGdprScreen", &WorkflowManager::handleShowGdprScreen},
      {"handleGdprScreenShown", &WorkflowManager::handleGdprScreenShown},
      {"handleShowMainScreen", &WorkflowManager::handleShowMainScreen},
  };
  for (const WorkflowStateInfo& row : WorkflowStateTable()) {
    stateNames_[row.id] = row.name;
    // A row whose handler name is not in kHandlers keeps its state name but gets no entry in
    // handlers_. runCurrentState then logs the state and does nothing, unless the state is a
    // waiting one and returns earlier.
    auto handler = kHandlers.find(row.handler);
    if (handler != kHandlers.end())
      handlers_[row.id] = handler->second;
  }
}

// A screen's id is its position in the name table: the first name belongs to screen 0, the second
// to screen 1. Inserting or reordering names there shifts the ids that follow.
void WorkflowManager::initScreenTable() {
  const std::vector<const char*>& names = ScreenNameTable();
  for (size_t i = 0; i < names.size(); ++i)
    screenNames_[static_cast<int32_t>(i)] = names[i];
}

// Returns an empty string for an unknown state, which applyWorkflowState relies on to log the
// number instead. Looking up with find also keeps the map unchanged while other threads read it.
std::string WorkflowManager::stateName(WorkflowStateId state) const {
  auto found = stateNames_.find(state);
  return found == stateNames_.end() ? "" : found->second;
}

std::string WorkflowManager::screenName(int32_t screen) const {
  auto found = screenNames_.find(screen);
  return found == screenNames_.end() ? "" : found->second;
}

// Returns true when a thread runs or was already started; a second call changes neither the state
// nor the thread. The flag stays set after the loop has ended, until waitForWorkflowThread joins
// it, so a new start is possible only after that call.
bool WorkflowManager::StartWorkflow() {
  if (workflowThreadRunning_) {
    InstallerLog(nelvo::kLogWarn, kClass, "StartWorkflow: thread (%lu) is already running",
                 static_cast<unsigned long>(workflowThread_.getHandle()));
    return true;
  }
  // A test workflow starts at the welcome screen and so passes over the locks and the system
  // checks. The store must come before create, as the new thread reads the state in its first
  // step.
  state_.store(owner_.isTestWorkflow ? SHOW_WELCOME_SCREEN : ACQUIRE_LOCKS);
  if (!workflowThread_.create(&WorkflowManager::workflowThreadProc, this)) {
    InstallerLog(nelvo::kLogWarn, kClass, "failed to create a new worker thread.");
    return false;
  }
  // Set only after create succeeded, so that neither waitForWorkflowThread nor the destructor
  // joins a workflow thread that was never made.
  workflowThreadRunning_ = true;
  return true;
}

// Blocks until owner_.terminate ends the loop, then returns the code the run left in the record.
// Reading it after the join means no later step can change it. If the thread was never started,
// the current code comes back at once.
int32_t WorkflowManager::waitForWorkflowThread() {
  InstallerLog(nelvo::kLogDebug, kClass, "Waiting for workflowThread to terminate.");
  if (workflowThreadRunning_) {
    workflowThread_.join();
    // Cleared so that the destructor does not join the same thread again.
    workflowThreadRunning_ = false;
  }
  return getExitCode();
}

// Waits for the download and install threads without touching the workflow thread, for a caller
// that must know the library is idle before the manager itself is destroyed.
void WorkflowManager::waitForLibrarySteps() {
  downloadThread_.join();
  installThread_.join();
}

// Returns false for an empty path, for a parser that is not set, and for a parse that fails. In
// the last two cases the path has already been kept in applicationXmlPath_.
bool WorkflowManager::initializeApplicationXML(const std::string& path) {
  if (path.empty()) {
    InstallerLog(nelvo::kLogDebug, kClass, "Inside initializeApplicationXML. Empty path");
    return false;
  }
  applicationXmlPath_ = path;
  return neighbours_.parseApplicationInfoXMLFromPath &&
         neighbours_.parseApplicationInfoXMLFromPath(tvdApplication, path);
}

// Thread entry: self is the manager that StartWorkflow passed, and it must outlive the thread,
// which the join in the destructor ensures. The terminate flag is looked at between steps, so a
// step under way is finished first.
void WorkflowManager::workflowThreadProc(void* self) {
  auto* manager = static_cast<WorkflowManager*>(self);
  // The first state was set before the thread started: its step runs at once.
  uint64_t seen = 0;
  while (!manager->owner_.terminate.load()) {
    // Steps read what other threads write: a change wakes the wait, and the
    // period still bounds it for what is only polled.
    manager->stepSignal_.waitPast(seen, platform::Timing::Real(kStepPeriod));
    // Read before the step, not after it. A change signalled while the step runs then counts as
    // unseen, and the next wait returns at once; read afterwards, it would be taken as handled and
    // wait for the period.
    seen = manager->stepSignal_.changes();
    manager->runCurrentState();
  }
}

// One step, in a fixed order: is the state this process's to run, is there a user action, does the
// state only wait, and last its handler. Each test may end the step, and the loop comes back to
// the same state unless something moved it.
void WorkflowManager::runCurrentState() {
  WorkflowStateId state = state_.load();
  if (HasWorkflowFlag(state, WorkflowFlag::kParentOnly) && owner_.isChild)
    return;  // the parent runs it
  // Without admin rights the state is left to the other process as long as the gateway reports a
  // state other than 0. With no gateway, or with state 0, nobody could run it, so the run ends in
  // a fatal error instead of waiting forever.
  if (HasWorkflowFlag(state, WorkflowFlag::kAdminOnly) && !owner_.isAdmin) {
    IMessageGateway* gateway = owner_.getMessageGateway();
    if (gateway != nullptr && gateway->getState() != 0)
      return;  // the elevated child runs it
    InstallerLog(nelvo::kLogError, kClass, "Admin only state and otherProcessNotActive");
    // Set before the error is raised, because the alert sends the record to the peer and the
    // detail should already be in it. Without a gateway the detail is just the fixed text.
    setErrorDetail("OtherProcessInactive" + (gateway ? gateway->getFailureTag() : ""));
    // The state is this process's before its dialog is up: the page sends the
    // user's answer where the state says the run is, and the child is gone.
    raiseFatalError(InstallerErrorCode::kGeneric);
    return;
  }
  // False means that a dialog is still up or that the action has used up this step. The record is
  // sent even so, which lets the peer see changes made while a dialog waits.
  if (!executeUIAction()) {
    syncWorkflowState();
    return;
  }
  {
    // The other process's record may have come since the action was read:
    // its state comes with its action, read together with it, and a state
    // whose dialog is up waits for the dialog's answer (a child's fatal error
    // would otherwise end the parent's run before the parent shows it).
    std::lock_guard lock(recordMutex_);
    // Read again because the action just executed may have moved the state. After a proxy answer
    // in CHECK_FOR_NETWORK, for example, continueAfterAction stores
    // CHECK_FOR_PLATFORM_COMPATIBILITY, and that state's handler runs in this same step.
    state = state_.load();
    if (uiAction_.load() == UI_ACTION_DIALOG_UP)
      return;
  }
  // A waiting state has no work of its own: something else, such as a library thread, the user or
  // the peer, has to store the next state.
  if (HasWorkflowFlag(state, WorkflowFlag::kWaiting))
    return;
  if (!logCollectionRunning.load()) {
    InstallerLog(nelvo::kLogInfo, kClass, "Performing operations for state: %s",
                 stateName(state).c_str());
  }
  auto handler = handlers_.find(state);
  if (handler == handlers_.end()) {
    InstallerLog(nelvo::kLogInfo, kClass, "currState not found, error case");
    return;
  }
  (this->*handler->second)();
}

// Overwrites whatever action is pending. It must not take recordMutex_, since recordErrorLocked
// and the alert methods call it with that lock held; to change an action only if it is still the
// expected one, use replaceUIAction.
void WorkflowManager::setCurrentUIAction(int32_t action) {
  uiAction_.store(action);
  LogUIAction(action);
}

// Swaps the action only while it is still the expected one, and logs only a swap that took place.
// A false return means another thread changed the action first and its value stands.
bool WorkflowManager::replaceUIAction(int32_t expected, int32_t desired) {
  if (!uiAction_.compare_exchange_strong(expected, desired))
    return false;
  LogUIAction(desired);
  return true;
}

// Takes the pending action and returns whether the state's handler may run in this step. True goes
// on to the handler; false ends the step, either because a dialog waits or because the action
// prepared something for the next one.
bool WorkflowManager::executeUIAction() {
  const int32_t action = uiAction_.load();
  if (action == UI_ACTION_DIALOG_UP)
    return false;
  if (action == UI_ACTION_NONE)
    return true;
  // A writer that set a new action meanwhile keeps it for the next step.
  if (!replaceUIAction(action, UI_ACTION_NONE))
    return false;
  InstallerLog(nelvo::kLogInfo, kClass, "Executing UI action: %d", action);
  switch (action) {
    // The credentials go to the view, both event senders and the other process before the state
    // continues, so that the next network attempt does not start without them.
    case UI_ACTION_PROXY_CREDENTIALS: {
      const IApplicationContext::ProxyCredentials proxy = owner_.getProxyCredentials();
      if (IViewMediator* mediator = owner_.getViewMediator())
        mediator->setProxyCredentials(proxy.userName, proxy.password);
      QEVWrapper::getInstance()->setProxyCredentials(proxy.userName, proxy.password);
      IngestWrapper::getInstance()->setProxyCredentials(proxy.userName, proxy.password);
      if (owner_.getMessageGateway())
        owner_.getMessageGateway()->sendProxyData();
      continueAfterAction();
      return true;
    }
    // The old error texts are cleared first, so that the repeated attempt does not send them to
    // the peer as if they were new.
    case UI_ACTION_RETRY:
      clearError();
      continueAfterAction();
      return true;
    // requestQuit only sets the next action, either a dialog or UI_ACTION_QUIT. Returning false
    // keeps the state's handler from doing more work before that action is seen.
    case UI_ACTION_QUIT_REQUESTED:
      requestQuit();
      return false;
    case UI_ACTION_QUIT_AND_COLLECT_LOGS: {
      std::string errorCode;
      {
        // The code is copied under the lock and sent after it is released, since the gateway call
        // should not hold up other users of the record. Resetting the confirmation mark lets a
        // later quit request ask again.
        std::lock_guard lock(recordMutex_);
        live_.quitConfirmationShown = 0;
        errorCode = lctErrorCode_;
      }
      const bool result = quitWorkflow();
      if (owner_.getMessageGateway())
        owner_.getMessageGateway()->requestLctWorkflow(errorCode);
      return result;
    }
    // While log collection runs, a quit ends only the collection: the exchange tests and clears
    // the flag in one go, and the installation continues. With no collection running, the run
    // itself quits.
    case UI_ACTION_QUIT:
      if (IViewMediator* mediator = owner_.getViewMediator())
        mediator->showStatusScreen(3);
      if (logCollectionRunning.exchange(false))
        return true;
      return quitWorkflow();
    // Withdraws a quit request, so the next one may ask again. What follows depends on where the
    // run is: log collection and an asynchronous product install simply go on, a sign-in screen
    // starts the sign-in afresh, and any other state gets QUIT_STAGE_CONTINUE in the record.
    case UI_ACTION_CONTINUE: {
      {
        std::lock_guard lock(recordMutex_);
        live_.quitConfirmationShown = 0;
      }
      if (logCollectionRunning.load())
        return true;
      {
        std::lock_guard lock(recordMutex_);
        live_.errorCodeText.clear();  // the detail and the failed URL stay
        errorDescription_.clear();
      }
      const WorkflowStateId state = state_.load();
      if (state == SHOWING_SIGNIN_SCREEN || state == SHOWING_TYPE3_SIGNIN_SCREEN) {
        // The state changes but the step ends here; START_SIGNIN_WORKFLOW gets its handler in the
        // next step.
        state_.store(START_SIGNIN_WORKFLOW);
        return false;
      }
      if (state == INSTALLING_ASYNC_PRODUCT)
        return true;
      std::lock_guard lock(recordMutex_);
      live_.quitStage = QUIT_STAGE_CONTINUE;
      return false;
    }
    default:  // 2 and anything unknown: cleared, nothing else
      return true;
  }
}

// Clears the error texts and takes down a waiting dialog mark. Exit code and retry flag stay as
// they are, and an action other than UI_ACTION_DIALOG_UP is left for the step that will execute
// it.
void WorkflowManager::clearError() {
  {
    std::lock_guard lock(recordMutex_);
    live_.errorCodeText.clear();
    live_.errorDetail.clear();
    live_.failedUrl.clear();
    errorDescription_.clear();
  }
  replaceUIAction(UI_ACTION_DIALOG_UP, UI_ACTION_NONE);
}

// Turns the user's answer into progress for the state that raised the dialog. Some states move on,
// some are tried again by keeping or restoring their state, and the product states pass the answer
// to the product manager. States not listed are left as they are.
void WorkflowManager::continueAfterAction() {
  switch (state_.load()) {
    // The state stays, so its handler tries for the locks again. Only a refusal because of a busy
    // bootstrapper clears firstLockAttempt_, and that test must come before lockState_ is reset,
    // or it could never match.
    case ACQUIRE_LOCKS:
      if (lockState_.load() == LOCK_STATE_BOOTSTRAPPER_BUSY)
        firstLockAttempt_.store(false);
      lockState_.store(LOCK_STATE_NONE);
      if (IViewMediator* mediator = owner_.getViewMediator())
        mediator->showStatusScreen(2);
      break;
    // This and the next two cases go to the following check rather than repeating the one that
    // failed: the user's answer lets the run continue past it.
    case CHECK_FOR_NETWORK:
      state_.store(CHECK_FOR_PLATFORM_COMPATIBILITY);
      break;
    case CHECK_FOR_PLATFORM_COMPATIBILITY:
      state_.store(CHECK_PRODUCT_SYSTEM_REQUIREMENTS);
      break;
    case CHECK_PRODUCT_SYSTEM_REQUIREMENTS:
      state_.store(SHOW_WELCOME_SCREEN);
      break;
    case SHOWING_SIGNIN_SCREEN:
      if (IViewMediator* mediator = owner_.getViewMediator()) {
        mediator->showStatusScreen(1);
        mediator->startSignIn();
      }
      break;
    // The waiting state has no handler work, so a retry goes back to the state that starts the
    // download.
    case DOWNLOADING_QFX:
      state_.store(DOWNLOAD_AND_LOAD_QFX);
      break;
    // The state stays, because the install thread still owns this step; the quit stage in the
    // record tells it to try the download again. Code and percentage are copied under the same
    // lock, so both events describe the same moment.
    case INSTALLING_TVD: {
      int32_t exitCode = 0;
      int32_t percent = 0;
      {
        std::lock_guard lock(recordMutex_);
        live_.quitStage = QUIT_STAGE_RETRY_DOWNLOAD;
        exitCode = live_.exitCode;
        percent = progress_.percent;
      }
      QEVWrapper* qev = QEVWrapper::getInstance();
      std::string name = qev->getStatusName(exitCode);
      // A code without a known name is reported by its number, so code 42 would be sent as the
      // text "42" rather than as an empty field.
      if (name.empty())
        name = std::to_string(exitCode);
      qev->sendDownloadRetryEvent(name);
      IngestWrapper* ingest = IngestWrapper::getInstance();
      ingest->sendErrorEvent(EventName::kDownloadRetry, ingest->getInstallWorkflowName(), "retry",
                             exitCode, "download", name, 0,
                             {{EventField::kValue, std::to_string(percent)}});
      break;
    }
    case INSTALLING_ASYNC_PRODUCT:
    case INSTALL_PRODUCT:
    case INSTALLING_PRODUCT:
      if (owner_.getProductInstallManager())
        owner_.getProductInstallManager()->productPerformAction(0);
      break;
    default:
      break;
  }
}

// Asks for confirmation only once and only if the current error allowed a retry. With retryFlag 1
// and quitConfirmationShown 0 the dialog comes up and the mark becomes 1; a second request then
// finds the mark and quits directly. With retryFlag 0 the first request already quits.
// UI_ACTION_CONTINUE resets the mark.
void WorkflowManager::requestQuit() {
  bool confirm = false;
  {
    std::lock_guard lock(recordMutex_);
    if (!live_.quitConfirmationShown && live_.retryFlag) {
      confirm = true;
      live_.quitConfirmationShown = 1;
      // During log collection the question concerns only the collection, so the installation's own
      // quit stage must not change.
      if (!logCollectionRunning.load())
        live_.quitStage = QUIT_STAGE_PROMPT_UP;
    }
  }
  if (!confirm) {
    setCurrentUIAction(UI_ACTION_QUIT);  // the next step quits
    return;
  }
  // Set before the dialog is shown: an answer given at once would otherwise be overwritten by this
  // value and the steps would go on waiting.
  setCurrentUIAction(UI_ACTION_DIALOG_UP);
  IViewMediator* mediator = owner_.getViewMediator();
  if (mediator == nullptr)
    return;
  if (logCollectionRunning.load())
    mediator->showLCTQuitConfirm();
  else
    mediator->showQuitConfirmation();
}

// Returns true when the state has to stay in place while the install thread winds down, and false
// when the run has been moved to its end. In INSTALLING_TVD only the quit stage is set; exit code
// and state are left to that thread.
bool WorkflowManager::quitWorkflow() {
  QEVWrapper::getInstance()->sendQuitEvent();
  IngestWrapper::getInstance()->sendQuitEvent();
  // Read once, so that the product manager's call and the choice below rest on the same state. The
  // manager is called before the lock is taken, which keeps its work out of recordMutex_.
  const WorkflowStateId state = state_.load();
  if (state == INSTALLING_PRODUCT && owner_.getProductInstallManager())
    owner_.getProductInstallManager()->productPerformAction(2);
  std::lock_guard lock(recordMutex_);
  live_.quitStage = QUIT_STAGE_QUITTING;
  if (state == INSTALLING_TVD)
    return true;  // the install thread ends the installation
  // The user quit: that is how the run ends, whatever dialog was up. Set with
  // the state under the record's lock, so an error raised meanwhile either
  // comes before (its code overwritten, its dialog no longer awaited) or finds
  // the run ended.
  live_.exitCode = kUserQuitExitCode;
  replaceUIAction(UI_ACTION_DIALOG_UP, UI_ACTION_NONE);
  state_.store(TERMINATE_ZEQ);
  return false;
}

// Cancels without asking: UI_ACTION_QUIT replaces even a waiting dialog and skips requestQuit.
// Returns false, changing nothing, when the run has ended or is in its fatal error state.
bool WorkflowManager::requestCancel() {
  const WorkflowStateId state = state_.load();
  if (owner_.terminate.load() || state == TERMINATE_ZEQ || state == FATAL_ERROR_STATE)
    return false;
  // Set before the action, so that the step which executes the quit already finds the flag.
  cancelRequested_.store(true);
  setCurrentUIAction(UI_ACTION_QUIT);
  return true;
}

// The caller holds recordMutex_, so that the answer and the write that depends on it are not
// separated by quitWorkflow. FATAL_ERROR_STATE does not count as ended here: its dialog still has
// to be shown.
bool WorkflowManager::hasEndedLocked() const {
  return owner_.terminate.load() || state_.load() == TERMINATE_ZEQ;
}

void WorkflowManager::setLctErrorCode(const std::string& code) {
  std::lock_guard lock(recordMutex_);
  lctErrorCode_ = code;
}

std::string WorkflowManager::getLctErrorCode() const {
  std::lock_guard lock(recordMutex_);
  return lctErrorCode_;
}

int32_t WorkflowManager::getExitCode() const {
  std::lock_guard lock(recordMutex_);
  return live_.exitCode;
}

void WorkflowManager::setExitCode(int32_t code) {
  std::lock_guard lock(recordMutex_);
  live_.exitCode = code;
}

// Restarts the screen's clock on every call, even when the same screen is set again.
void WorkflowManager::setCurrentScreen(int32_t screen) {
  owner_.screenStartTime.store(static_cast<int64_t>(std::time(nullptr)));
  std::lock_guard lock(recordMutex_);
  live_.screenId = screen;
}

int32_t WorkflowManager::getCurrentScreen() const {
  std::lock_guard lock(recordMutex_);
  return live_.screenId;
}

// Stores the percentage in the sent copy as well, so that progress alone does not make the record
// differ and cause a packet for each percent. The view hears only of growth over the previous
// value: after 40, a 35 is stored but not shown, and a 36 after it is shown.
void WorkflowManager::setTVDProgress(int32_t percent) {
  bool grew = false;
  {
    std::lock_guard lock(recordMutex_);
    live_.tvdInstallPercent = static_cast<float>(percent);
    grew = static_cast<float>(percent) > snapshot_.tvdInstallPercent;
    snapshot_.tvdInstallPercent = static_cast<float>(percent);
  }
  // The view is called after the lock is released, so that drawing does not block other users of
  // the record.
  if (grew) {
    if (IViewMediator* mediator = owner_.getViewMediator())
      mediator->updateTVDProgress(percent);
  }
}

// Cuts the text to kTextArea - 1 bytes without splitting a UTF-8 character, since the record sent
// to the peer has a fixed size. The two setters below follow the same rule with their own limits.
void WorkflowManager::setErrorDetail(const std::string& text) {
  std::lock_guard lock(recordMutex_);
  live_.errorDetail = CutOnUtf8Boundary(text, WorkflowSharedState::kTextArea - 1);
}

void WorkflowManager::setErrorCode(const std::string& text) {
  std::lock_guard lock(recordMutex_);
  live_.errorCodeText = CutOnUtf8Boundary(text, WorkflowSharedState::kTextArea - 1);
}

void WorkflowManager::setFailedUrl(const std::string& url) {
  std::lock_guard lock(recordMutex_);
  live_.failedUrl = CutOnUtf8Boundary(url, WorkflowSharedState::kFailedUrlMax);
}

// Builds the full record: the state and action fields inside live_ may be out of date, and the
// atomics hold the current values. Read live_ directly only for the other fields. The caller holds
// recordMutex_.
WorkflowSharedState WorkflowManager::liveLocked() const {
  WorkflowSharedState record = live_;
  record.state = state_.load();
  record.uiAction = uiAction_.load();
  return record;
}

// The reverse of liveLocked, also called with recordMutex_ held. State and action are two separate
// stores, and a reader that needs them as a pair has to take the lock, as runCurrentState does
// before it looks for a dialog.
void WorkflowManager::storeLiveLocked(const WorkflowSharedState& record) {
  live_ = record;
  state_.store(record.state);
  uiAction_.store(record.uiAction);
}

WorkflowSharedState WorkflowManager::sharedState() const {
  std::lock_guard lock(recordMutex_);
  return liveLocked();
}

// Lets a caller change several fields as one step. The callback runs with recordMutex_ held, so it
// must not call methods that take that lock, and it must set state and action through the record,
// because storing the record overwrites both atomics. Texts are cut afterwards, so the callback
// need not mind their length.
void WorkflowManager::modifySharedState(const std::function<void(WorkflowSharedState&)>& change) {
  std::lock_guard lock(recordMutex_);
  WorkflowSharedState record = liveLocked();
  change(record);
  record.errorCodeText =
      CutOnUtf8Boundary(record.errorCodeText, WorkflowSharedState::kTextArea - 1);
  record.errorDetail = CutOnUtf8Boundary(record.errorDetail, WorkflowSharedState::kTextArea - 1);
  record.failedUrl = CutOnUtf8Boundary(record.failedUrl, WorkflowSharedState::kFailedUrlMax);
  storeLiveLocked(record);
}

ProgressSharedState WorkflowManager::progressState() const {
  std::lock_guard lock(recordMutex_);
  return progress_;
}

void WorkflowManager::setProgressState(const ProgressSharedState& progress) {
  std::lock_guard lock(recordMutex_);
  progress_ = progress;
}

void WorkflowManager::setErrorDescription(const std::string& text) {
  std::lock_guard lock(recordMutex_);
  errorDescription_ = text;
}

// Gives one consistent view of record, progress and description. Despite the name it is unrelated
// to snapshot_, the copy last exchanged with the peer; errorDescription_ is not part of that
// record and is never sent with it.
WorkflowSnapshot WorkflowManager::snapshot() const {
  std::lock_guard lock(recordMutex_);
  return MakeWorkflowSnapshot(liveLocked(), progress_, errorDescription_);
}

// Sends the record only if it differs from snapshot_ in what matters to the peer. Payload and
// snapshot_ come from the same copy under the lock, while the send happens outside it, so a slow
// pipe does not block the other threads.
void WorkflowManager::syncWorkflowState() {
  std::string payload;
  {
    std::lock_guard lock(recordMutex_);
    const WorkflowSharedState live = liveLocked();
    if (live.sameForPeer(snapshot_))
      return;
    payload = live.toBase64();
    snapshot_ = live;  // also when the send fails: the change travels with the next one
  }
  if (IMessageGateway* gateway = owner_.getMessageGateway())
    gateway->sendPacket(kWorkflowStatePacket, payload);
}

// Takes over the peer's record as a whole or drops it as a whole. It returns true in each case,
// since a dropped record is still a packet that has been dealt with.
bool WorkflowManager::applyWorkflowState(const std::string& payload) {
  std::optional<WorkflowSharedState> record = WorkflowSharedState::fromBase64(payload);
  if (!record) {
    InstallerLog(nelvo::kLogError, kClass,
                 "Dropped a workflow state record that is not %zu bytes long",
                 WorkflowSharedState::kSize);
    return true;
  }
  std::lock_guard lock(recordMutex_);
  // Only the child checks the move; the parent takes any state the child reports. The check and
  // the store share one lock, so no other record can be applied between them.
  if (owner_.isChild && !ChildAcceptsParentTransition(state_.load(), record->state)) {
    // The parent (or whoever opened its pipes) may not move the child there.
    std::string target = stateName(record->state);
    if (target.empty())
      target = std::to_string(record->state);
    InstallerLog(nelvo::kLogWarn, kClass, "Dropped the other process's move from %s to %s",
                 stateName(state_.load()).c_str(), target.c_str());
    return true;
  }
  storeLiveLocked(*record);
  // The received record also becomes the last exchanged one. Otherwise the next syncWorkflowState
  // would see a difference and send the peer its own record back.
  snapshot_ = *record;
  return true;
}

// Works like syncWorkflowState, but compares every field the progress type's equality covers, and
// keeps its own last sent copy.
void WorkflowManager::syncProgressState() {
  std::string payload;
  {
    std::lock_guard lock(recordMutex_);
    if (progress_ == progressSnapshot_)
      return;
    payload = progress_.toBase64();
    progressSnapshot_ = progress_;
  }
  if (IMessageGateway* gateway = owner_.getMessageGateway())
    gateway->sendPacket(kProgressStatePacket, payload);
}

bool WorkflowManager::applyProgressState(const std::string& payload) {
  std::optional<ProgressSharedState> record = ProgressSharedState::fromBase64(payload);
  if (!record) {
    InstallerLog(nelvo::kLogError, kClass, "Dropped a progress record that is not %zu bytes long",
                 ProgressSharedState::kSize);
    return true;
  }
  std::lock_guard lock(recordMutex_);
  progress_ = *record;
  // Kept equal to the received record so that it is not echoed to its sender.
  progressSnapshot_ = *record;
  return true;
}

// Called with recordMutex_ held. The dialog mark is left out in a silent run, where nobody could
// answer it and each further step would stop at it.
void WorkflowManager::recordErrorLocked(int32_t code, bool showRetry) {
  live_.exitCode = code;
  live_.retryFlag = showRetry ? 1 : 0;
  if (!owner_.isSilent)
    setCurrentUIAction(UI_ACTION_DIALOG_UP);
}

// Puts code and state into the record under one lock, because the new state may wake another
// thread that reads the code at once. handleError is called after the lock is released, as it
// takes the lock itself.
void WorkflowManager::raiseFatalError(int32_t code) {
  {
    std::lock_guard lock(recordMutex_);
    if (!hasEndedLocked())
      recordErrorLocked(code, false);
    state_.store(FATAL_ERROR_STATE);
  }
  handleError(code, false);
}

// Records the error, then reports it in the way the run allows: a silent run prints the code and
// ends, a proxy error with a retry asks for credentials, and anything else gets the alert that
// DescribeError chooses. An error that arrives after the run's end is only logged.
void WorkflowManager::handleError(int32_t code, bool showRetry) {
  int32_t keptCode = 0;
  bool ended = false;
  {
    std::lock_guard lock(recordMutex_);
    // The error of a fatal end is raised right after its state (which
    // carries its code), which may already have woken the teardown: it is
    // the run's end, not after it.
    ended = hasEndedLocked() && state_.load() != FATAL_ERROR_STATE;
    keptCode = live_.exitCode;
    if (!ended)
      recordErrorLocked(code, showRetry);
  }
  if (ended) {
    InstallerLog(nelvo::kLogWarn, kClass,
                 "Error %d raised after the run ended: it keeps its exit code %d", code, keptCode);
    return;
  }
  if (owner_.isSilent) {
    std::printf("Installation failed with error code: %d\n", code);
    // Flushed at once because standard output is buffered when it goes to a pipe or file, and
    // whoever started the silent run should see the code without delay.
    std::fflush(stdout);
    state_.store(TERMINATE_ZEQ);
    // Nobody answers a dialog in a silent run: a wait for one (the hand-over
    // to a running copy sets it) would keep the run from its end.
    uiAction_.store(UI_ACTION_NONE);
    return;
  }

  // Each fact is gathered only for the codes whose dialog depends on it; for other codes
  // DescribeError sees the defaults.
  ErrorFacts facts;
  const Neighbours& neighbours = neighbours_;
  if ((code == 1 || code == 81) && neighbours.isTmpAccessible)
    facts.tmpAccessible = neighbours.isTmpAccessible();
  if (code == InstallerErrorCode::kNetwork && owner_.getUserProfile())
    facts.networkState = owner_.getUserProfile()->getNetworkState(false);
  if (code == InstallerErrorCode::kIncompatibleSystem) {
    facts.esdDesktopClient = owner_.installSource == 1 && owner_.config.isDesktopClientProduct();
    facts.esdVersion = owner_.tvdVersion;
  }
  const ErrorDialog dialog = DescribeError(code, facts);
  if (dialog.temporaryFolderBroken) {
    std::string privateTmp, tmp;
    if (neighbours.getPrivateTmpDirectoryPermission)
      neighbours.getPrivateTmpDirectoryPermission(privateTmp);
    if (neighbours.getTmpDirectoryPermission)
      neighbours.getTmpDirectoryPermission(tmp);
    // Replaces any earlier detail, and must come before the alert, which sends the record. A
    // permission that could not be asked leaves its part empty: with neither available the text is
    // "privateTmp:||tmp:".
    setErrorDetail("privateTmp:" + privateTmp + "||" + "tmp:" + tmp);
  }
  // The credentials prompt bypasses showErrorAlert, so the code and retry flag recorded above
  // stay, and the record has to be sent here. Without a retry a proxy error falls through to the
  // ordinary alert.
  if (code == InstallerErrorCode::kProxy && showRetry) {
    {
      std::lock_guard lock(recordMutex_);
      live_.quitStage = QUIT_STAGE_PROMPT_UP;
    }
    InstallerLog(nelvo::kLogInfo, kClass, "Prompting for proxy credentials");
    if (IViewMediator* mediator = owner_.getViewMediator())
      mediator->showProxyAlert();
    syncWorkflowState();
    return;
  }
  showErrorAlert(dialog.messageKey, showRetry ? BUTTONS_RETRY_QUIT : BUTTONS_QUIT, dialog.codeText,
                 dialog.parameter, dialog.titleKey, "", false, dialog.fixes, dialog.kind, "");
}

// Marks the dialog in the record, stores its texts, shows it and sends the record. Does nothing in
// a silent run, during log collection or after the run's end.
void WorkflowManager::showErrorAlert(const std::string& messageKey, int32_t buttonSet,
                                     const std::string& codeText, const std::string& parameter,
                                     const std::string& titleKey, const std::string& moreInfoLink,
                                     bool appendParamsAtEnd, const std::vector<std::string>& fixes,
                                     int32_t kind, const std::string& additionalDescription) {
  // A run that has ended (the user quit, or its end began) shows no more
  // dialogs, and what its end woke (a sign-in wait failed by the teardown, a
  // sign-in page's late failure) must not reset the code it ends with.
  if (owner_.isSilent || logCollectionRunning.load())
    return;
  {
    std::lock_guard lock(recordMutex_);
    if (hasEndedLocked())
      return;
    // Replaces the code that handleError may have recorded just before: while the alert waits the
    // record holds 0, and a quit that moves the run to its end then sets kUserQuitExitCode.
    live_.exitCode = 0;
    live_.retryFlag = buttonSet != BUTTONS_QUIT ? 1 : 0;
    // Marked under the same lock as the test for the end, and before the view is asked, so that
    // neither a quit nor a quick answer can slip in between and be overwritten.
    setCurrentUIAction(UI_ACTION_DIALOG_UP);
  }
  // The stored text is the kind's letter followed by the code, so letter P and code 81 give "P81".
  // An empty code leaves the text already in the record.
  if (!codeText.empty())
    setErrorCode(ErrorKindLetter(kind) + codeText);
  // What the events say of the error: the dialog's own description, else
  // what its message names.
  setErrorDescription(additionalDescription.empty() ? messageKey : additionalDescription);
  if (IViewMediator* mediator = owner_.getViewMediator()) {
    mediator->showErrorAlert(messageKey, buttonSet, codeText, parameter, titleKey, moreInfoLink,
                             appendParamsAtEnd, fixes, additionalDescription);
  }
  syncWorkflowState();
}

// Like showErrorAlert, but it also comes up during log collection and always sets the retry flag,
// so a quit request made from it asks for confirmation first.
void WorkflowManager::showConfirmationAlert(const std::string& messageKey,
                                            const std::string& titleKey,
                                            const std::string& codeText, int32_t kind,
                                            const std::string& parameter, int32_t buttonSet) {
  if (owner_.isSilent)
    return;
  {
    std::lock_guard lock(recordMutex_);
    if (hasEndedLocked())
      return;
    live_.exitCode = 0;
    live_.retryFlag = 1;
    setCurrentUIAction(UI_ACTION_DIALOG_UP);
  }
  if (!codeText.empty())
    setErrorCode(ErrorKindLetter(kind) + codeText);
  setErrorDescription(messageKey);
  if (IViewMediator* mediator = owner_.getViewMediator())
    mediator->showConfirmationAlert(messageKey, titleKey, parameter, buttonSet);
  syncWorkflowState();
}

// Differs from the other alerts in its fixed message, title and button set and in its fixed letter
// P. It leaves the retry flag as it was, so whether a quit asks for confirmation depends on what
// was recorded before.
void WorkflowManager::showUpdateRequiredAlert(const std::string& codeText,
                                              const std::vector<std::string>& details) {
  {
    std::lock_guard lock(recordMutex_);
    if (hasEndedLocked())
      return;
    live_.exitCode = 0;
    setCurrentUIAction(UI_ACTION_DIALOG_UP);
  }
  if (!codeText.empty())
    setErrorCode("P" + codeText);
  const std::string key = "vdq.error.product.updateRequired";
  setErrorDescription(key);
  if (IViewMediator* mediator = owner_.getViewMediator()) {
    mediator->showIncompatibilityAlert(key, key + ".title", codeText,
                                       BUTTONS_SYSTEM_REQUIREMENTS_QUIT, details);
  }
  syncWorkflowState();
}

// On a sign-in screen the first failures are retried without a dialog: the counter's old values 0,
// 1 and 2 each wait a second and start the sign-in again, and the fourth failure finds 3 and shows
// the error. On other screens the first failure already shows it.
void WorkflowManager::handleNetworkError(const std::string& failedUrl) {
  const bool signInScreen = IsSignInScreen(getCurrentScreen());
  if (signInScreen) {
    const int32_t before = networkRetries_.fetch_add(1);
    if (before <= 2) {
      // Blocks the calling thread for that second, so do not call this with recordMutex_ held.
      platform::Timing::Sleep(std::chrono::seconds(1));
      if (IViewMediator* mediator = owner_.getViewMediator())
        mediator->startSignIn();
      return;
    }
  }
  setFailedUrl(failedUrl);
  IUserProfile* profile = owner_.getUserProfile();
  // Without a profile the state counts as 3, which leads to the CDN_SERVER_ERROR detail. URL and
  // detail are set before handleError, whose alert sends them to the peer.
  const int32_t networkState = profile ? profile->getNetworkState(true) : 3;
  setErrorDetail(networkState == 1 ? "CDN_SERVER_SUCCESS" : "CDN_SERVER_ERROR");
  handleError(InstallerErrorCode::kNetwork, true);
  // Reset after the error was reported, so that a retry by the user gets three quiet attempts
  // again.
  if (signInScreen)
    networkRetries_.store(0);
}

// Fills the message and the suggested fixes from the network state, with the same fallback of 3
// for a missing profile as handleNetworkError.
void WorkflowManager::getNetworkErrorKey(std::string& messageKey, std::vector<std::string>& fixes) {
  IUserProfile* profile = owner_.getUserProfile();
  NetworkErrorKey(profile ? profile->getNetworkState(false) : 3, messageKey, fixes);
}

// Appends the arguments for the copy that relaunchFromTempLocation starts. Without a mounted
// volume it returns false and adds nothing. The process id is this process's own, which is the
// parent from the copy's point of view.
bool WorkflowManager::getRelaunchArguments(std::vector<std::string>& arguments) {
  if (owner_.mountedVolumePath.empty()) {
    InstallerLog(nelvo::kLogInfo, kClass, "Could not get mount path for unmounting\n");
    return false;
  }
  arguments.push_back("--volumeName=" + owner_.mountedVolumePath);
  InstallerLog(nelvo::kLogDebug, kClass, "mounted path %s\n", owner_.mountedVolumePath.c_str());
  const std::string pid = std::to_string(getpid());
  arguments.push_back("--parentPID=" + pid);
  // A pre-delivered image is the user's own: only a downloaded one is deleted.
  if (!owner_.dmgPath.empty() && owner_.installSource == 0)
    arguments.push_back("--deleteDmgPath=" + owner_.dmgPath);
  InstallerLog(nelvo::kLogDebug, kClass, "self pid %s", pid.c_str());
  return true;
}

// Copies the running bundle into a new folder and returns the path of the executable inside the
// copy, or an empty string on failure. With the bundle /Volumes/X/Setup.app and an executable
// named Setup, the result is the new folder followed by /Setup.app/Contents/MacOS/Setup.
std::string WorkflowManager::copyAppToTempLocation() {
  std::string temporary, uuid, bundle;
  NelvoUtils::GetKnownFolderPath(NelvoUtils::KnownFolder::kTemporary, temporary);
  StringUtils::GenerateUUID(uuid);
  const std::string folder = platform::MachineWideName(temporary) + "/" + uuid;
  // Mode 0700 keeps other users out of the copy. mkdir also fails if the folder exists, so a
  // folder made by someone else is not used.
  if (mkdir(folder.c_str(), 0700) != 0) {
    InstallerLog(nelvo::kLogDebug, kClass, "failed to crate Temp Location for copying app");
    return "";
  }
  InstallerLog(nelvo::kLogDebug, kClass, "Temp Location for copying app is %s", folder.c_str());
  if (!NelvoUtils::GetKnownFolderPath(NelvoUtils::KnownFolder::kRunningBundle, bundle)) {
    InstallerLog(nelvo::kLogError, kClass, "Error while copying app at temp location %s \n",
                 folder.c_str());
    return "";
  }
  InstallerLog(nelvo::kLogDebug, kClass, "app self path %s", bundle.c_str());
  // Takes what follows the last slash. If there is none, npos + 1 wraps to 0 and the whole string
  // is the name.
  const std::string name = bundle.substr(bundle.rfind('/') + 1);
  InstallerLog(nelvo::kLogDebug, kClass, "app name %s", name.c_str());
  const std::string executable = platform::ExecutablePath();
  const std::string copy = folder + "/" + name;
  // The clean-up copy deletes its folder only when it carries the mark.
  if (!NelvoUtils::FileUtils::CopyDirectoryWithDitto(bundle, copy) ||
      !markTemporaryCopyFolder(folder)) {
    InstallerLog(nelvo::kLogError, kClass, "Error while copying app at temp location %s \n",
                 folder.c_str());
    return "";
  }
  InstallerLog(nelvo::kLogInfo, kClass, "Copying App Successful at temp location %s \n ",
               folder.c_str());
  return copy + "/Contents/MacOS/" + executable.substr(executable.rfind('/') + 1);
}

// Gathers the arguments before copying, so nothing is copied when there is no volume, and launches
// only a copy that was completed and marked. The new process runs from the copy and so does not
// itself keep the mounted volume in use.
void WorkflowManager::relaunchFromTempLocation() {
  std::vector<std::string> arguments;
  if (!getRelaunchArguments(arguments))
    return;
  const std::string program = copyAppToTempLocation();
  if (program.empty())
    return;
  InstallerLog(nelvo::kLogDebug, kClass, "Launching the app at temp location %s", program.c_str());
  int64_t errorCode = 0, exitStatus = 0;
  ProcessUtils::LaunchProcess(program, arguments, errorCode, false, exitStatus, false, nullptr);
}
