/*
 * Drives the installation of a product through the desktop service: it sends registrations and
 * commands as named messages and turns the service's answers into progress, dialogs and workflow
 * states. Registering starts a wait for the acknowledgement; the acknowledgement starts a second
 * wait, which each status message restarts and whose time-out is reported as a connection error.
 * Both waits run on threads of their own and end once the workflow leaves the install states or
 * stop() is called. lock_ guards the flags, the confirmation and the published events;
 * threadsLock_ guards the thread handles and, where both are held, is taken first.
 */
#include "elevation/product_install_manager.h"

#include "api/application_context.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/string_utils.h"
#include "nelvoutils/xml_parser.h"

namespace {

constexpr const char* kClass = "ProductInstallManager";

constexpr const char* kRegisterMessage = "trellan.SuiteMessage.tvdc.apps.registerForStatusMessages";
constexpr const char* kDeregisterMessage =
    "trellan.SuiteMessage.tvdc.apps.deregisterForStatusMessages";
constexpr const char* kPerformActionMessage = "trellan.SuiteMessage.tvdc.apps.performAppAction";
constexpr const char* kConfirmActionMessage = "trellan.SuiteMessage.tvdc.apps.confirmAppAction";

// The context is looked up afresh on each call and may be absent, so callers test the result for
// null.
IWorkflowManager* Workflow() {
  IApplicationContext* context = IApplicationContext::getInstance();
  return context != nullptr ? context->getWorkflowManager() : nullptr;
}

IViewMediator* Mediator() {
  IApplicationContext* context = IApplicationContext::getInstance();
  return context != nullptr ? context->getViewMediator() : nullptr;
}

// Without a workflow manager this gives the value-initialised state, so callers compare states
// without a null check of their own.
WorkflowStateId CurrentState() {
  IWorkflowManager* workflow = Workflow();
  return workflow != nullptr ? workflow->getCurrentState() : WorkflowStateId{};
}

// Callers hold neither lock_ nor threadsLock_ here, so the workflow's handler can call back into
// the manager without blocking on them.
void ConnectionError(const char* reason) {
  if (IWorkflowManager* workflow = Workflow())
    workflow->handleTDSConnectionError(reason);
}

}  // namespace

ProductInstallManager::ProductInstallManager()
    : statusNames{{"Waiting", kWaiting},
                  {"Extracting", kExtracting},
                  {"Failed", kFailed},
                  {"Cancelling", kCancelling},
                  {"Cancelled", kCancelled},
                  {"inProgress", kInProgress},
                  {"Finsihing", kFinishing},
                  {"Completed", kCompleted},
                  {"needConfirmation", kNeedConfirmation},
                  {"alreadyInstalled", kAlreadyInstalled}} {}

ProductInstallManager::~ProductInstallManager() {
  // The thread procedures work on this object through a raw pointer, so both must have been joined
  // before its members go.
  stop();
}

// Three workflow states count as a running installation. Both wait loops and the handling of
// status messages depend on this test, so a new install state must be added here or its waits end
// at once and its messages are dropped.
bool ProductInstallManager::isProductInstallRunning() {
  const WorkflowStateId state = CurrentState();
  return state == INSTALLING_ASYNC_PRODUCT || state == INSTALL_PRODUCT ||
         state == INSTALLING_PRODUCT;
}

bool ProductInstallManager::isErrorOrConfirmationShown() {
  std::lock_guard hold(lock_);
  return errorShown || confirmationPending;
}

// Returns a copy, so the caller can read it after the lock is released while another thread
// changes the original.
ProductInstallManager::ConfirmationDetails ProductInstallManager::confirmationDetails() {
  std::lock_guard hold(lock_);
  return confirmation_;
}

void ProductInstallManager::send(const std::string& name, const std::string& data) {
  IApplicationContext* context = IApplicationContext::getInstance();
  ITrellanWrapperHelper* trellan =
      context != nullptr ? context->getTrellanWrapperHelper() : nullptr;
  if (trellan != nullptr)
    trellan->sendTrellanMessage(name, data);
}

void ProductInstallManager::stop() {
  {
    // The flag is set under the same lock that waitOnePeriod holds to publish an event. A wait
    // therefore either sees the flag and never blocks, or has its event out already and is
    // signalled here.
    std::lock_guard hold(lock_);
    stopping_.store(true);
    if (ackEvent != nullptr)
      SetEvnt(ackEvent);
    if (responseTimerEvent != nullptr)
      SetEvnt(responseTimerEvent);
  }
  // lock_ has to be free by now: a wait that wakes needs it to withdraw its event, and joining
  // while holding it would deadlock.
  std::lock_guard threads(threadsLock_);
  ackThread.join();
  responseThread.join();
}

// Runs one period of either wait and tells the loops how it ended: a negative value when no wait
// took place, kEventSignalled for an acknowledgement that is already in, otherwise the result of
// WaitforEvent. The slot names the member through which other threads find the event, and it is
// filled only for the length of the period.
int ProductInstallManager::waitOnePeriod(Nelvo_Event_t* ProductInstallManager::*slot,
                                         int64_t milliseconds, Wait wait, int period) {
  Nelvo_Event_t* event = CreateEvnt();
  if (event == nullptr) {
    InstallerLog(nelvo::kLogError, kClass, "No event for the %s wait: it ends.",
                 wait == Wait::kAcknowledgement ? "acknowledgement" : "response");
    return -1;
  }
  {
    // Checked where the event is published: a stop or an error dialog that
    // came before found no event to signal.
    std::lock_guard hold(lock_);
    if (stopping() || (wait == Wait::kResponse && !responseThreadRunning)) {
      DestroyEvent(event);
      return -1;
    }
    // The acknowledgement can arrive before the event exists, when there was nothing to signal.
    // The flag remembers it, so the wait does not sit out a full period for an answer it already
    // has.
    if (wait == Wait::kAcknowledgement && acknowledged_) {
      DestroyEvent(event);
      return kEventSignalled;
    }
    this->*slot = event;
  }
  // Called with the event published and lock_ released, so a hook may call methods that take the
  // lock and signal this very period.
  if (periodHook_)
    periodHook_(wait, period);
  const int result = WaitforEvent(event, milliseconds);
  // Signallers use the slot only under lock_. Clearing it and destroying the event in one hold
  // means that nobody can signal a destroyed event.
  std::lock_guard hold(lock_);
  this->*slot = nullptr;
  DestroyEvent(event);
  return result;
}

// Starts the acknowledgement wait, or shares the one under way, and only then sends the
// registration, so that an answer has a wait to meet it.
void ProductInstallManager::registerWithAppBL() {
  bool started = true;
  {
    std::lock_guard threads(threadsLock_);
    // stop() sets its flag before it takes threadsLock_. A thread created after this check is
    // therefore still joined by stop(), and none is created once stop() has joined.
    if (stopping())
      return;
    bool waiting = false;
    {
      std::lock_guard hold(lock_);
      waiting = ackWaitRunning_;
      ackWaitRunning_ = true;
      // An acknowledgement of an earlier registration is no answer to this
      // one: cleared before the wait can look at it, not only at the send.
      acknowledged_ = false;
    }
    if (waiting) {
      // The wait under way sees this registration's acknowledgement too.
      InstallerLog(nelvo::kLogInfo, kClass,
                   "Inside registerWithAppBL, acknowledgement wait already running.");
    } else {
      ackThread.join();  // an earlier wait that has ended
      started = ackThread.create(&ProductInstallManager::ackThreadProc, this);
      if (!started) {
        // No thread will clear the flag, and left set it would make later registrations rely on a
        // wait that does not exist.
        std::lock_guard hold(lock_);
        ackWaitRunning_ = false;
      }
    }
  }
  if (!started) {
    InstallerLog(nelvo::kLogWarn, kClass,
                 "Inside registerWithAppBL, failed to create a new thread.");
    ConnectionError("registerAck-waitThread-failed");
    return;
  }
  sendRegistration();
}

void ProductInstallManager::sendRegistration() {
  {
    std::lock_guard hold(lock_);
    // Cleared before the send: clearing it afterwards could wipe out an answer that came at once.
    acknowledged_ = false;
  }
  send(kRegisterMessage, "");
}

void ProductInstallManager::ackThreadProc(void* manager) {
  static_cast<ProductInstallManager*>(manager)->appsBLAckWaitingThreadProc();
}

// Each timed-out period sends the registration again until kRegistrationRepeats is used up; later
// time-outs report a connection error instead. With a limit of 2, periods 0 and 1 would send again
// and period 2 would report. The loop goes on after the report, until an acknowledgement comes,
// the installation leaves its states or stop() is called.
void ProductInstallManager::appsBLAckWaitingThreadProc() {
  int32_t repeats = 0;
  for (int period = 0; isProductInstallRunning() && !stopping(); ++period) {
    const int result =
        waitOnePeriod(&ProductInstallManager::ackEvent, kAckWaitMs, Wait::kAcknowledgement, period);
    // The state and the stop flag are read again because either may have changed during the wait,
    // and a time-out that no longer matters must not send or report anything.
    if (result != kEventTimedOut || !isProductInstallRunning() || stopping())
      break;
    InstallerLog(nelvo::kLogWarn, kClass,
                 "Inside appsBLAckWaitingThreadProc, AppsBL register Ack TimeOUT");
    if (repeats < kRegistrationRepeats) {
      sendRegistration();
      ++repeats;
    } else {
      ConnectionError("registerAck-timeout");
    }
  }
  // Nothing after this needs threadsLock_, so a registration that finds the flag cleared can join
  // this thread while holding that lock.
  std::lock_guard hold(lock_);
  ackWaitRunning_ = false;
}

void ProductInstallManager::startAppsBLResponseThread() {
  bool started = false;
  {
    std::lock_guard threads(threadsLock_);
    if (stopping())
      return;
    {
      // While the flag is set a further call changes nothing, so callers may ask for the wait
      // without knowing whether one is running.
      std::lock_guard hold(lock_);
      if (responseThreadRunning) {
        InstallerLog(nelvo::kLogWarn, kClass,
                     "Inside startAppsBLResponseThread, Thread already running.");
        return;
      }
    }
    // The previous wait was told to end (its flag cleared, its period
    // signalled): one thread handle, one wait at a time.
    responseThread.join();
    {
      std::lock_guard hold(lock_);
      // Set before the thread is created, because waitOnePeriod ends a response wait whose flag is
      // not set.
      responseThreadRunning = true;
    }
    started = responseThread.create(&ProductInstallManager::responseThreadProc, this);
  }
  if (!started) {
    InstallerLog(nelvo::kLogWarn, kClass,
                 "Inside startAppsBLResponseThread, failed to create a new thread.");
    ConnectionError("progress-waitThread-failed");
  }
}

void ProductInstallManager::responseThreadProc(void* manager) {
  static_cast<ProductInstallManager*>(manager)->appsBLResponseWaitingThreadProc();
}

// A signalled period is not the end of this wait: the loop simply begins the next one with the
// full kResponseWaitMs. Only a negative result, a stop or a change of state ends it.
void ProductInstallManager::appsBLResponseWaitingThreadProc() {
  for (int period = 0; isProductInstallRunning() && !stopping(); ++period) {
    const int result = waitOnePeriod(&ProductInstallManager::responseTimerEvent, kResponseWaitMs,
                                     Wait::kResponse, period);
    if (result < 0)
      break;
    // Silence counts as an error only in INSTALLING_PRODUCT; in the other two install states the
    // period passes and the next begins.
    if (result == kEventTimedOut && !stopping() && CurrentState() == INSTALLING_PRODUCT) {
      InstallerLog(nelvo::kLogError, kClass,
                   "Inside appsBLResponseWaitingThreadProc, AppsBL response TimeOUT");
      deregisterFromAppBL();
      ConnectionError("progress-timeout");
    }
  }
}

// Signals the current response period so that the loop starts a fresh one. Between periods there
// is no event to signal and none is needed, as the next period has its full length anyway.
void ProductInstallManager::resetAppsBLTimer() {
  InstallerLog(nelvo::kLogInfo, kClass, "resetting AppsBL timer.");
  std::lock_guard hold(lock_);
  if (responseTimerEvent != nullptr) {
    InstallerLog(nelvo::kLogInfo, kClass, "resetting AppsBL timer. Timer Reset");
    SetEvnt(responseTimerEvent);
  }
}

// Type 0 is the acknowledgement of a registration and ignores the text; type 1 carries a status
// message in it. Other types are logged and dropped.
void ProductInstallManager::processAppsBLMsg(int32_t type, const std::string& text) {
  if (type == 0) {
    InstallerLog(nelvo::kLogInfo, kClass, "Inside processAppsBLMsg, Regsiter ACK received.");
    bool shown = false;
    {
      // Flag and signal go together under the lock, so a wait that is just about to publish its
      // event finds the flag instead.
      std::lock_guard hold(lock_);
      acknowledged_ = true;
      if (ackEvent != nullptr)
        SetEvnt(ackEvent);
      shown = errorShown || confirmationPending;
    }
    // While a dialog is up the service waits for the user, and its silence must not time out. The
    // response wait starts later, from the user's answer or from new progress.
    if (!shown)
      startAppsBLResponseThread();
  } else if (type == 1) {
    if (text.empty()) {
      InstallerLog(nelvo::kLogError, kClass, "Inside processAppsBLMsg, Status Msg Empty.");
      return;
    }
    AppsBLStatusMsg statusMsg;
    if (parseStatusMsg(text, statusMsg))
      handleInstallStatusMsg(statusMsg);
    else
      InstallerLog(nelvo::kLogWarn, kClass, "Inside processAppsBLMsg, Status Msg Parsing failed");
  } else {
    InstallerLog(nelvo::kLogWarn, kClass, "Inside processAppsBLMsg, undefined MsgType.");
  }
}

// The order of the checks matters: progress first, then failure, then 100 percent, and only then
// the remaining statuses. A failed message at 100 percent is thus not taken for a completed
// installation.
void ProductInstallManager::handleInstallStatusMsg(const AppsBLStatusMsg& statusMsg) {
  if (!isProductInstallRunning()) {
    InstallerLog(nelvo::kLogWarn, kClass,
                 "Got progress message after product installation is done.");
    return;
  }
  IWorkflowManager* workflow = Workflow();
  IViewMediator* mediator = Mediator();
  updateCancelButtonState(statusMsg.cancelable);
  resetAppsBLTimer();

  const int32_t percent = statusMsg.totalProgressPercent;
  // A total within 0 to 100 also shows that the service has moved on, so a shown error or open
  // question is withdrawn. A value outside the range leaves both standing.
  if (percent >= 0 && percent <= 100) {
    if (mediator != nullptr)
      mediator->updateProductProgress(percent);
    bool resumed = false;
    {
      std::lock_guard hold(lock_);
      resumed = errorShown || confirmationPending;
      errorShown = false;
      confirmationPending = false;
    }
    if (resumed) {
      if (workflow != nullptr)
        workflow->clearError();
      startAppsBLResponseThread();
    }
  }

  if (statusMsg.status == kFailed) {
    // The conflicting processes come again as a confirmation.
    if (statusMsg.errorCode != 131)
      getErrorStringKey(statusMsg.errorCode, "");
    return;
  }
  // A full total finishes the installation whatever status comes with it, failure excepted, so a
  // confirmation requested at 100 percent is not shown.
  if (percent == 100) {
    deregisterFromAppBL();
    if (workflow != nullptr)
      workflow->setCurrentState(POST_PRODUCT_INSTALL);
    return;
  }

  switch (statusMsg.status) {
    case kExtracting:
      if (mediator != nullptr)
        mediator->updateProductExtractProgress();
      break;
    case kCompleted:
    case kAlreadyInstalled:
      deregisterFromAppBL();
      if (workflow != nullptr)
        workflow->setCurrentState(POST_PRODUCT_INSTALL);
      break;
    case kNeedConfirmation:
      askForConfirmation(statusMsg);
      break;
    default:
      break;
  }
}

// The desktop service asks before it goes on: the interop question, or the
// processes that must close first; any other question is not answered here.
void ProductInstallManager::askForConfirmation(const AppsBLStatusMsg& statusMsg) {
  IApplicationContext* context = IApplicationContext::getInstance();
  IWorkflowManager* workflow = Workflow();
  IViewMediator* mediator = Mediator();
  std::string type;
  {
    // The kind of question comes from the stored confirmation, not from the message's status. The
    // pending flag is raised first, and the branches that show no question take it back; left set,
    // it would keep an acknowledgement from starting the response wait.
    std::lock_guard hold(lock_);
    confirmationPending = true;
    type = confirmation_.confirmationType;
  }
  if (type == "LMTRUninstallInfo") {
    std::string text = mediator != nullptr
                           ? mediator->getLocalizedString("vdq.error.product.interOPConfirmation")
                           : std::string();
    StringUtils::ReplaceAll(text, "{appName}", context->config.getProductName());
    StringUtils::ReplaceAll(text, "{version}", context->config.getVersion());
    StringUtils::ReplaceAll(text, "{errorParam}",
                            statusMsg.errorParam.empty() ? "Lumetra Reader" : statusMsg.errorParam);
    if (workflow != nullptr) {
      workflow->setErrorCode("C714");
      workflow->showConfirmationAlert(text, "vdq.error.product.interOPConfirmation.title", "", 0,
                                      "", 6);
    }
  } else if (type == "ConflictingProcess") {
    if (statusMsg.errorParam.empty()) {
      {
        std::lock_guard hold(lock_);
        confirmationPending = false;
      }
      InstallerLog(nelvo::kLogError, kClass,
                   "Inside handleInstallStatusMsg, statusMsg.errorParam empty");
    } else {
      // The same code 131 that handleInstallStatusMsg passes over on a failure is raised here, now
      // with the processes to name.
      getErrorStringKey(131, statusMsg.errorParam);
    }
  } else {
    {
      std::lock_guard hold(lock_);
      confirmationPending = false;
    }
    InstallerLog(nelvo::kLogWarn, kClass,
                 "Inside handleInstallStatusMsg, Sumira not handling confirmationType : %s",
                 type.c_str());
  }
}

// Action 0 serves as install, retry and answer to a question. With a ConflictingProcess question
// pending it sends the command "conflict" under the confirm message, with the confirmation's
// elements ahead of the command; with none pending it sends "install" under the perform message.
void ProductInstallManager::productPerformAction(int32_t action) {
  std::string name = kPerformActionMessage;
  std::string command;
  bool confirming = false;
  ConfirmationDetails details;
  switch (action) {
    case 0:
      command = "install";
      {
        // Reading and clearing the pending flag in one hold lets only one call answer a question.
        // The details are copied because a later message may replace them before the payload is
        // built.
        std::lock_guard hold(lock_);
        errorShown = false;
        confirming = confirmationPending;
        confirmationPending = false;
        details = confirmation_;
      }
      // Started before the command is sent, so the service's silence after it is timed from the
      // beginning.
      startAppsBLResponseThread();
      if (confirming) {
        command =
            details.confirmationType == "ConflictingProcess" ? "conflict" : "lmtrUninstallInfo";
        name = kConfirmActionMessage;
      }
      break;
    case 1:
      command = "launch";
      break;
    case 2:
      command = "cancel";
      break;
    default:
      InstallerLog(nelvo::kLogError, kClass, "Inside productPerformAction, undefined request");
      return;
  }

  IApplicationContext* context = IApplicationContext::getInstance();
  const std::string sapCode = context->config.getSapCode();
  NelvoUtils::XMLParser document;
  NelvoUtils::XMLNodeHandle root = nullptr;
  if (!document.initWithXMLString("<data/>") || !document.getRootNode(root))
    return;
  if (confirming) {
    document.addChildToNode("confirmationSAPCode", sapCode, root);
    document.addChildToNode("confirmationType", details.confirmationType, root);
    document.addChildToNode("confirmationVersion", details.confirmationVersion, root);
    document.addChildToNode("confirmationValue", details.continueButtonID, root);
    document.addChildToNode("confirmationID", details.confirmationID, root);
  }
  document.addChildToNode("command", command, root);
  document.addChildToNode("sapCode", sapCode, root);
  document.addChildToNode("version", context->config.getVersion(), root);
  std::string payload;
  if (!document.getXMLString(payload)) {
    InstallerLog(nelvo::kLogError, kClass, "Inside productPerformAction, no payload to send");
    return;
  }
  send(name, payload);
}

void ProductInstallManager::deregisterFromAppBL() {
  send(kDeregisterMessage, "");
}

// Without a mediator or a main window there is no button to change, and the call only logs.
void ProductInstallManager::updateCancelButtonState(bool enabled) {
  InstallerLog(nelvo::kLogInfo, kClass, "Cancel Button state updated %d", enabled ? 1 : 0);
  IApplicationContext* context = IApplicationContext::getInstance();
  IViewMediatorUIMac* ui = context != nullptr ? context->getViewMediatorUIMac() : nullptr;
  if (ui == nullptr)
    return;
  if (MainWindow* window = ui->getMainWindow())
    ui->setCloseButtonEnabled(window, enabled);
}
