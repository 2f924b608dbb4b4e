/*
 * Lets two copies of the installer on one machine settle over a pipe bridge which of them goes on.
 * start() picks the role: mode 0 runs a listener thread that serves joining copies one cycle at a
 * time, each with a fresh reader thread, while mode 1 runs a single reader that joins the other
 * copy. The reader connects, exchanges packets and hands them to the message handlers, which end
 * its loop by clearing readerRunning_. The mutex threads_ guards the thread handles and their
 * flags, and bridge calls are made without holding it. The destructor stops both threads before
 * the bridge goes.
 */
#include "core/other_installer_handler.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <vector>

#include "analytics_wrappers/event_names.h"
#include "analytics_wrappers/ingest_wrapper.h"
#include "api/application_context.h"
#include "api/records/workflow_snapshot.h"
#include "api/records/workflow_states.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/process_utils.h"
#include "nelvoutils/string_utils.h"
#include "nelvoutils/xml_parser.h"
#include "platform/text.h"
#include "platform/timing.h"

namespace {

using namespace std::chrono_literals;

constexpr char kClass[] = "OtherInstallerHandler";
constexpr int32_t kOtherInstallerRunning = 81;
constexpr char kLockDetail[] = "BootsrapperLockAcquireFailed";
constexpr char kPageMessage[] = "showSameInstallerAlreadyRunningExperience";
// Also follows each handled packet, so a cleared readerRunning_ is noticed about 100 ms later.
constexpr auto kReadPause = 100ms;
constexpr auto kRefusedPipePause = 1000ms;

// The running processes whose names suggest an installer, in the list's
// order, joined with " | ".
std::string InstallerLikeProcesses() {
  std::vector<RunningProcessInfo> processes;
  ProcessUtils::GetRunningProcesses(processes);
  std::string joined;
  for (const RunningProcessInfo& process : processes) {
    // Matching uses the lowered copy, while the list keeps the name as the system gave it.
    const std::string name = platform::AsciiLower(process.processName);
    for (const char* word : {"installer", "talvo", "set-up", "vandry"}) {
      if (name.find(word) != std::string::npos) {
        if (!joined.empty())
          joined += " | ";
        joined += process.processName;
        // One match is enough: "Talvo Installer" contains two of the words but is listed once. Two
        // processes of the same name are still listed twice.
        break;
      }
    }
  }
  return joined;
}

}  // namespace

// The clock starts here, not in start(): with a wait time of 10 s and a start() 4 s after
// construction, 6 s of listening remain.
OtherInstallerHandler::OtherInstallerHandler(IApplicationContext& owner)
    : owner_(&owner), startMs_(platform::Timing::NowMs()) {}

OtherInstallerHandler::~OtherInstallerHandler() {
  {
    // Setting the flag under the mutex keeps a waiter from testing it, finding it false and then
    // sleeping through the notification. It also pairs with the check in startIpcReaderThread(),
    // so no reader starts afterwards.
    std::lock_guard lock(threads_);
    stop_.store(true);
  }
  stopChanged_.notify_all();
  readerRunning_.store(false);
  // The reader has to end first, because the listener may be blocked in joinReader(false) until it
  // does.
  joinReader(true);
  bool listening = false;
  {
    std::lock_guard lock(threads_);
    listening = listenerHeld_;
  }
  // The listener takes the threads' lock itself, and starts no reader now.
  if (listening) {
    InstallerLog(nelvo::kLogDebug, kClass, "Waiting for IPC channel to terminate.");
    listener_.join();
    std::lock_guard lock(threads_);
    listenerHeld_ = false;
  }
  joinReader(true);
  bridge_.closeBridge();
}

uint64_t OtherInstallerHandler::ListeningTimeFor(const std::string& waitTimeSeconds) {
  const int64_t seconds = StringUtils::HexOrDecimalToInt64(waitTimeSeconds);
  // Beyond the cap (or overflowing into the negative) is the cap.
  if (seconds < 0 || seconds > static_cast<int64_t>(kMaxListeningMs / 1000))
    return kMaxListeningMs;
  return static_cast<uint64_t>(seconds) * 1000;
}

bool OtherInstallerHandler::start(int32_t mode) {
  if (owner_ == nullptr || (mode != 0 && mode != 1))
    return false;
  std::unique_lock lock(threads_);
  // The initial value 2 matches neither role, so a first call passes both checks below.
  const int32_t current = mode_.load();
  // The listener never becomes a joiner; a joiner whose verdict is given may
  // become the listener (a retry that found the lock free).
  if (current == 0 && mode == 1)
    return false;
  // A running reader's message handlers look at mode_ again, so the role must not change under it.
  if (current == 1 && mode == 0 && readerHeld_ && !readerDone_)
    return false;
  mode_.store(mode);
  if (mode == 1) {
    // startIpcReaderThread() takes the same non-recursive mutex and would deadlock if it were
    // still held here.
    lock.unlock();
    return startIpcReaderThread();
  }
  // A repeated start in mode 0 succeeds without a second listener.
  if (listenerHeld_)
    return true;
  listeningMs_.store(ListeningTimeFor(owner_->config.getInstallerWaitTime()));
  // No thread is needed, yet mode_ is already 0, so a later start(1) is still refused.
  if (listeningMs_.load() == 0) {
    InstallerLog(nelvo::kLogInfo, kClass, "No waiting for other installers");
    return true;
  }
  if (!listener_.create(&OtherInstallerHandler::ListenerMain, this)) {
    InstallerLog(nelvo::kLogError, kClass, "Failed to start otherinstaller listener thread");
    return false;
  }
  listenerHeld_ = true;
  return true;
}

// The thread gets a bare `this`, so the object must outlive it; the destructor ensures that by
// joining.
void OtherInstallerHandler::ListenerMain(void* self) {
  static_cast<OtherInstallerHandler*>(self)->listen();
}

void OtherInstallerHandler::ReaderMain(void* self) {
  static_cast<OtherInstallerHandler*>(self)->read();
}

int64_t OtherInstallerHandler::elapsedMs() const {
  return platform::Timing::NowMs() - startMs_;
}

// Each pass serves at most one joining copy, then works out afresh how much listening time is
// left.
void OtherInstallerHandler::listen() {
  while (!stop_.load()) {
    const int64_t elapsed = elapsedMs();
    const uint64_t listening = listeningMs_.load();
    if (elapsed < 0 || static_cast<uint64_t>(elapsed) >= listening)
      break;
    const uint64_t remaining = listening - static_cast<uint64_t>(elapsed);
    // A connect shorter than the bridge's one attempt fails at once: the end
    // of the listening time is waited out instead of spinning through
    // connects that each log a failure.
    if (remaining < CommBridge::kConnectAttemptMs) {
      std::unique_lock lock(threads_);
      stopChanged_.wait_until(lock,
                              platform::Timing::Deadline(std::chrono::milliseconds(remaining)),
                              [this] { return stop_.load(); });
      break;
    }
    // Stored before the reader starts, as read() uses it for its connect timeout: 300000 ms of
    // listening with 12000 ms gone leaves 288000.
    remainingMs_.store(remaining);
    if (!startIpcReaderThread())
      break;
    InstallerLog(nelvo::kLogDebug, kClass, "Waiting for IPC channel to terminate.");
    joinReader(false);
    // read() closes the bridge itself only after a successful connect; this covers a cycle whose
    // connect failed.
    if (bridge_.isInitialized())
      bridge_.closeBridge();
    // A pipe refused at once (another user's, say) would be refused again
    // straight away: the next cycle waits a little instead of spinning.
    const int connect = lastConnect_.load();
    // After 0 a joiner was served, and after 4 the wait has already taken its time, so neither
    // needs a pause.
    if (connect != 0 && connect != 4) {
      std::unique_lock lock(threads_);
      stopChanged_.wait_until(lock, platform::Timing::Deadline(kRefusedPipePause),
                              [this] { return stop_.load(); });
    }
  }
}

bool OtherInstallerHandler::startIpcReaderThread() {
  // Held until readerHeld_ is set. A reader that ends at once must wait for this mutex before it
  // can set readerDone_, so the two flags stay consistent.
  std::unique_lock lock(threads_);
  if (stop_.load())
    return false;
  if (readerHeld_ && !readerDone_)
    return true;  // one runs
  if (readerHeld_) {
    // Joining with the mutex held cannot deadlock: readerDone_ is set in the reader's last locked
    // section, after which it never needs the mutex.
    reader_.join();  // it has ended
    readerHeld_ = false;
  }
  readerRunning_.store(true);
  readerDone_ = false;
  if (!reader_.create(&OtherInstallerHandler::ReaderMain, this)) {
    readerRunning_.store(false);
    readerDone_ = true;
    InstallerLog(nelvo::kLogError, kClass, "Failed to start otherinstaller IpcReaderThread");
    return false;
  }
  readerHeld_ = true;
  return true;
}

void OtherInstallerHandler::joinReader(bool stopping) {
  std::unique_lock lock(threads_);
  while (readerHeld_ && !readerDone_) {
    if (!stopping) {
      // The wait releases the mutex, which the reader needs to report its end.
      readerEnded_.wait(lock, [this] { return readerDone_; });
      break;
    }
    // Closing the bridge ends a connect still waiting for its peer and the
    // reading; a connect begun just after a close is ended by the next one.
    lock.unlock();
    bridge_.closeBridge();
    lock.lock();
    readerEnded_.wait_for(lock, 20ms, [this] { return readerDone_; });
  }
  // The destructor and the listener may both have waited for the same reader. Whoever gets the
  // mutex first joins it and clears the flag, so it is joined exactly once.
  if (readerHeld_) {
    reader_.join();
    readerHeld_ = false;
  }
}

void OtherInstallerHandler::read() {
  const int32_t mode = mode_.load();
  const bool joining = mode == 1;
  // A stop already requested skips the connect and counts as 4, the result for no peer. A joiner
  // waits 3000 ms for its peer, a listener for the rest of its listening time.
  const int result =
      stop_.load() ? 4
                   : bridge_.initCommBridge(
                         joining ? CBPipeContextJoining : CBPipeContextFirst, kPipeName, true,
                         joining ? kJoinTimeoutMs : static_cast<uint32_t>(remainingMs_.load()),
                         nullptr, nullptr);
  lastConnect_.store(result);
  if (result != 0) {
    // A connect cut short by shutdown is neither logged nor reported. Outside shutdown, only a
    // joiner turns the failure into a verdict; the listener goes on to its next cycle.
    if (!stop_.load()) {
      InstallerLog(nelvo::kLogError, kClass, "Error initializing OtherInstaller IPC");
      if (joining)
        reportFailure("commBridgeInitFailed", std::to_string(result));
    }
  } else {
    // The listening copy speaks first, and the joiner sends nothing until it has judged this
    // message.
    if (!joining) {
      CBPacket active;
      active.type = kActiveMessage;
      active.payload = buildActiveMessage();
      bridge_.sendMessage(active);
    }
    bool failed = false;
    // A joiner that met a running copy just leaving its last connection would
    // wait for ever for an answer nobody sends: it gives up as for a lost one.
    const int64_t answerDeadline = platform::Timing::NowMs() + kJoinTimeoutMs;
    bool answered = false;
    while (readerRunning_.load() && !stop_.load()) {
      CBPacket packet;
      const int status = bridge_.readMessage(packet);
      if (status < 0) {
        InstallerLog(nelvo::kLogError, "IPCCommunications", "Error reading packet : %d", status);
        failed = true;
        break;
      }
      if (status == 1) {
        // Status 1 means nothing has arrived yet. The deadline binds only a joiner, and only until
        // its first packet.
        if (joining && !answered && platform::Timing::NowMs() >= answerDeadline) {
          InstallerLog(nelvo::kLogError, kClass, "No answer from the running installer");
          failed = true;
          break;
        }
        platform::Timing::Sleep(kReadPause);
        continue;
      }
      // A packet of any type counts, even one not handled below, and lifts the deadline for good.
      answered = true;
      if (packet.type == kActiveMessage) {
        handleOtherInstallerActiveMessage(packet.payload);
      } else if (packet.type == kFocusRequest) {
        handleFocusMessage();
      } else if (packet.type == CB_PktID_Terminate || packet.type == CB_PktID_InvalidParent) {
        InstallerLog(nelvo::kLogInfo, kClass, "Error CB_PktID_Terminate");
        failed = true;
        break;
      } else {
        InstallerLog(nelvo::kLogInfo, kClass, "Unhandled IPC message: %d", packet.type);
      }
      platform::Timing::Sleep(kReadPause);
    }
    // A verdict from the message handler ends the loop with `failed` still false, so one join does
    // not give two outcomes.
    if (joining && failed && !stop_.load())
      reportFailure("commBridgeIPCFailed", "");
    if (bridge_.closeBridge() == 0)
      InstallerLog(nelvo::kLogTrace, kClass, "Successfully closed otherInstaller IPC channel");
  }
  readerRunning_.store(false);
  // Comes last, after the bridge is closed: once readerDone_ is seen, the reader may be joined and
  // a new one started.
  std::lock_guard lock(threads_);
  readerDone_ = true;
  readerEnded_.notify_all();
}

std::string OtherInstallerHandler::buildActiveMessage() {
  const std::string sapCode = owner_->config.getSapCode();
  std::string pageName;
  // Without a workflow manager the message carries an empty page name and progress "0".
  std::string progress = "0";
  if (IWorkflowManager* workflow = owner_->getWorkflowManager()) {
    pageName = ScreenName(workflow->getCurrentScreen());
    progress = std::to_string(workflow->progressState().percent);
  }
  NelvoUtils::XMLParser document;
  NelvoUtils::XMLNodeHandle root = nullptr;
  std::string xml;
  if (document.initWithXMLString("<activeMsg/>") && document.getRootNode(root) &&
      document.addChildToNode("sapCode", sapCode, root) &&
      document.addChildToNode("pageName", pageName, root) &&
      document.addChildToNode("progress", progress, root) &&
      document.addChildToNode("timeElapsed", std::to_string(elapsedMs() / 1000), root) &&
      document.getXMLString(xml)) {
    return xml;
  }
  // The bare product code still works as a message, since the receiver takes a payload that does
  // not parse as XML for the code itself.
  return sapCode;
}

void OtherInstallerHandler::handleOtherInstallerActiveMessage(const std::string& payload) {
  InstallerLog(nelvo::kLogInfo, kClass, "Inside handleOtherInstallerActiveMessage");
  if (mode_.load() != 1)
    return;
  std::map<std::string, std::string> params;
  // Holds for a payload that is not XML; for a document it is cleared and read from the sapCode
  // element instead.
  std::string rival = payload;
  NelvoUtils::XMLParser document;
  if (document.initWithXMLString(payload)) {
    std::string pageName, progress, elapsed;
    rival.clear();
    document.stringValueForXQuery("/activeMsg/sapCode", rival);
    document.stringValueForXQuery("/activeMsg/progress", progress);
    document.stringValueForXQuery("/activeMsg/pageName", pageName);
    document.stringValueForXQuery("/activeMsg/timeElapsed", elapsed);
    params[EventField::kPageName] = pageName;
    params[EventField::kCount] = progress;
    params[EventField::kTransactionNumber] = elapsed;
  }
  // This is the joiner's own configured wait time, not the running copy's.
  params[EventField::kTransactionQuantity] = owner_->config.getInstallerWaitTime();
  IWorkflowManager* workflow = owner_->getWorkflowManager();
  if (rival == owner_->config.getSapCode()) {
    CBPacket focus;
    focus.type = kFocusRequest;
    // Sent before the state changes below, because TERMINATE_ZEQ can end the run and with it this
    // handler and its bridge.
    bridge_.sendMessage(focus);
    sendEvent("same-product", params);
    if (workflow != nullptr) {
      workflow->setCurrentState(TERMINATE_ZEQ);
      workflow->setCurrentUIAction(UI_ACTION_NONE);
    }
  } else {
    InstallerLog(nelvo::kLogInfo, kClass, "Other Installer of different product is running");
    if (workflow != nullptr) {
      // Set before handleError(), so the detail is in place when the error is processed.
      workflow->setErrorDetail(kLockDetail);
      workflow->handleError(kOtherInstallerRunning, true);
    }
    params[EventField::kErrorCode] = std::to_string(kOtherInstallerRunning);
    params[EventField::kErrorType] = "qfx";
    params[EventField::kErrorDescription] = rival;
    sendEvent("different-product", params);
  }
  // The verdict is final: read() leaves its loop and closes the bridge.
  readerRunning_.store(false);
}

void OtherInstallerHandler::handleFocusMessage() {
  InstallerLog(nelvo::kLogInfo, kClass, "Inside handleFocusMessage");
  if (mode_.load() != 0)
    return;
  InstallerLog(nelvo::kLogInfo, kClass, "bringApplicationToFront");
  // The view and the window are looked up separately, so either one may be absent and the other
  // still reacts.
  if (IViewMediator* mediator = owner_->getViewMediator())
    mediator->sendMessageToView(kPageMessage, "");
  if (IViewMediatorUIMac* window = owner_->getViewMediatorUIMac())
    window->bringApplicationToFront();
  readerRunning_.store(false);  // the listener opens its next cycle
}

// `detail` carries the connect result when the pipe could not be joined, such as "4", and is empty
// when the exchange broke off later.
void OtherInstallerHandler::reportFailure(const std::string& reason, const std::string& detail) {
  if (IWorkflowManager* workflow = owner_->getWorkflowManager()) {
    workflow->setErrorDetail(kLockDetail);
    workflow->handleError(kOtherInstallerRunning, true);
  }
  std::map<std::string, std::string> params;
  params[EventField::kErrorCode] = std::to_string(kOtherInstallerRunning);
  params[EventField::kErrorType] = "qfx";
  params[EventField::kErrorDescription] = reason;
  params[EventField::kSubErrorCode] = detail;
  params[EventField::kTransactionQuantity] = owner_->config.getInstallerWaitTime();
  // Nobody identified itself over the pipe, so the event lists the processes that might be the
  // other installer.
  params[EventField::kTransactionProduct] = InstallerLikeProcesses();
  sendEvent("no-response", params);
}

void OtherInstallerHandler::sendEvent(const std::string& value,
                                      std::map<std::string, std::string> params) {
  // The outcomes share these fixed fields and differ in `value` and the parameters.
  IngestWrapper::getInstance()->sendEvent("", "Boot Strap", "check", "installer-running", value,
                                          params);
}
