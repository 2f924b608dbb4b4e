/*
 * Links the unelevated parent and its elevated child through named pipes. InitMessageGateway works
 * out which of the two this process is, makes or checks the pipes' folder, has the parent launch
 * the child and starts the IPC thread. That thread connects the bridge, sends the parent's init
 * message and passes incoming packets to the context's objects until the channel ends. Senders on
 * any thread go through sendPacket, guided by initialised_ and ipcState_: 1 while connecting, 2
 * when connected, 0 when there is no channel. closeGateway ends the thread before it removes the
 * folder.
 */
#include "elevation/message_gateway.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include "analytics_wrappers/event_names.h"
#include "analytics_wrappers/ingest_wrapper.h"
#include "analytics_wrappers/qev_wrapper.h"
#include "api/application_context.h"
#include "installer_helpers/kep_utils.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/run_folders.h"
#include "nelvoutils/string_utils.h"
#include "nelvoutils/xml_parser.h"
#include "platform/console_user.h"
#include "platform/machine_names.h"
#include "platform/timing.h"

namespace {

using namespace std::chrono_literals;
using nelvo::kLogDebug;
using nelvo::kLogError;
using nelvo::kLogInfo;
using nelvo::kLogTrace;
using nelvo::kLogWarn;

constexpr char kClass[] = "MessageGateway";
constexpr char kIpcClass[] = "IPCCommunications";
constexpr uint32_t kConnectTimeoutMs = 60000;
constexpr auto kReadPass = 100ms;
constexpr auto kSendWaitStep = 100ms;
// Ten steps of 100 ms let sendPacket wait about a second, in nominal time, for a child that is
// still joining.
constexpr int kSendWaitSteps = 10;
constexpr char kElevationSubcategory[] = "Elevation+SSO";
constexpr char kBootStrapSubcategory[] = "Boot Strap";
// Fresh names tried when the pipes' folder name is taken already.
constexpr int kPipeNameAttempts = 8;

// May be null, so callers test the result before they use it.
IApplicationContext* Context() {
  return IApplicationContext::getInstance();
}

// An event is dropped silently when its wrapper does not exist; reporting never holds up the
// gateway.
void ServiceEvent(const char* name) {
  if (QEVWrapper* qev = QEVWrapper::getInstance())
    qev->sendServiceEvent(name);
}

void IngestEvent(const char* tag, const char* type, const char* subtype, const char* value) {
  if (IngestWrapper* ingest = IngestWrapper::getInstance())
    ingest->sendEvent(tag, kElevationSubcategory, type, subtype, value, {});
}

void IngestInitFailure(const char* subcategory, const char* description) {
  if (IngestWrapper* ingest = IngestWrapper::getInstance())
    ingest->sendErrorEvent(EventName::kInitFailure, subcategory, "binary", 1, "qfx", description, 0,
                           {});
}

// A document of one root element whose children hold the texts, in order.
std::string BuildXml(const char* root,
                     std::initializer_list<std::pair<const char*, std::string>> children) {
  // The parser is started from an empty root, such as "<msg/>" for msg, and the children are added
  // to it. If that start fails the result is an empty string, which the receiver cannot parse.
  NelvoUtils::XMLParser parser;
  NelvoUtils::XMLNodeHandle node = nullptr;
  if (!parser.initWithXMLString(std::string("<") + root + "/>") || !parser.getRootNode(node))
    return "";
  for (const auto& [name, value] : children)
    parser.addChildToNode(name, value, node);
  std::string xml;
  parser.getXMLString(xml);
  return xml;
}

// The text a query finds, or nothing when it matches nothing (or the
// document did not parse).
std::optional<std::string> Query(NelvoUtils::XMLParser& parser, const char* query) {
  std::string value;
  if (!parser.isInitialized() || !parser.stringValueForXQuery(query, value))
    return std::nullopt;
  return value;
}

// The receiving side compares with exactly "true", so this spelling is part of the protocol.
const char* BoolText(bool value) {
  return value ? "true" : "false";
}

// "-commBridgeInitFailed-<code>-<the temporary folder's permission bits>".
std::string BridgeFailureTag(int code) {
  // The code keeps its sign: -6 gives "-commBridgeInitFailed--6", followed by a dash and the
  // permission bits if those can be read.
  std::string tag = "-commBridgeInitFailed-" + std::to_string(code);
  std::string permission;
  if (KEPUtils::getPrivateTmpDirectoryPermission(permission))
    tag += "-" + permission;
  return tag;
}

// Why the child may not use the pipes' folder, empty when it may: the parent
// made it before it started the child, so it is a folder (not a link) of the
// parent's user, or root's, that nobody else may enter.
std::string PipeFolderProblem(const std::string& folder, std::optional<uid_t> parent) {
  // lstat reports on a link itself rather than its target, so the directory test below refuses a
  // link even when it leads to a proper folder.
  struct stat facts {};
  if (lstat(folder.c_str(), &facts) != 0)
    return "cannot be read: " + StringUtils::GetErrorString(-1);
  if (!S_ISDIR(facts.st_mode))
    return "is no folder";
  // When no parent user is known, only a folder owned by root passes.
  if (facts.st_uid != 0 && !(parent && facts.st_uid == *parent))
    return "belongs to user " + std::to_string(facts.st_uid);
  // Any bit for group or others is too much: 0700 passes, 0750 leaves 050 and is refused.
  if ((facts.st_mode & 077) != 0)
    return "is open to others";
  return {};
}

}  // namespace

// Gives each gateway a fresh name; a child replaces it with the one from its command line.
MessageGateway::MessageGateway() {
  StringUtils::GenerateUUID(pipeName);
}

// Parent and child both derive the path from the shared name alone, so the name is all that has to
// be passed on.
std::string MessageGateway::pipeFolder(const std::string& name) {
  return platform::MachineWideName("/tmp/" + name);
}

// The name serves twice, as the folder and as the base name within it: abc gives abc/abc. It has
// to agree with pipeFolder, or the pipes would not lie in the folder that was made and checked.
std::string MessageGateway::bridgeName(const std::string& name) {
  return name + "/" + name;
}

MessageGateway::~MessageGateway() {
  closeGateway();
}

// Sorts four cases: a child without administrator rights is refused, an administrator who is no
// child needs no channel, an elevated child checks its pipe's folder, and an ordinary parent makes
// the pipes and launches the child. True therefore does not promise a connection; getState tells
// how far that has come.
bool MessageGateway::InitMessageGateway(const CommandLineParser& commandLine) {
  if (initialised_) {
    InstallerLog(kLogWarn, kClass, "Already initialized MessageGateway.");
    return true;
  }
  IApplicationContext* context = Context();
  const bool admin = context != nullptr && context->isAdmin;
  // Without a context, a pipe name on the command line is the only sign of being the child. Such a
  // process also counts as not elevated and is refused below.
  const bool child = context != nullptr ? context->isChild : commandLine.hasArgument("pipename");
  // exchange tests and sets in one step, so of two simultaneous callers only one raises the
  // elevation prompt. The other gets true while the launch is still going on.
  if (!admin && !child && launching_.exchange(true)) {
    InstallerLog(kLogWarn, kClass, "Already launching Child Process.");
    return true;
  }
  std::string named;
  // A child has to use its parent's name, as the one made by its own constructor leads to no
  // pipes.
  if (commandLine.getArgumentValue("pipename", named))
    pipeName = named;

  if (child && !admin) {
    InstallerLog(kLogError, kClass, "Not admin and child process. Error case.");
    ServiceEvent(EventName::kInitFailure);
    IngestInitFailure(kElevationSubcategory, "not-admin-and-child");
    return false;
  }
  // initialised_ stays false on this path, so a later sendPacket answers -4 at once instead of
  // waiting for a child.
  if (admin && !child) {
    if (context != nullptr && !context->isRvkMode)
      MessageGatewayMac::blessHelperTool();
    ServiceEvent(EventName::kSecurityPromptSkipped);
    IngestEvent(EventName::kSecurityPromptSkipped, "check", "elevated-security", "skipped");
    InstallerLog(kLogInfo, kClass, "Admin and not child process. No need for IPC");
    return true;
  }

  if (child) {
    InstallerLog(kLogTrace, kClass, "Validating parent process");
    // The parent is the user who asked for elevation; without one, root only.
    std::optional<uid_t> parent;
    if (std::optional<platform::UserAccount> user = platform::ConsoleUser()) {
      parent = user->uid;
      // The bridge learns whom to expect before the IPC thread opens it.
      bridge_.setExpectedPeerUid(user->uid);
      bridge_.setMadeFifoOwner(user->uid);
    }
    // The name becomes a path: nothing but a UUID, and a folder its parent made.
    std::string problem;
    if (!StringUtils::IsUUID(pipeName))
      problem = "it is no UUID";
    else if (std::string folder = PipeFolderProblem(pipeFolder(pipeName), parent); !folder.empty())
      problem = "its folder " + folder;
    // Refused before the bridge touches the pipes; the folder was looked at only if the name had
    // passed as a UUID, since the name is part of the path.
    if (!problem.empty()) {
      InstallerLog(kLogError, kClass, "Refused the pipe \"%s\": %s", pipeName.c_str(),
                   problem.c_str());
      ServiceEvent(EventName::kInitFailure);
      IngestInitFailure(kBootStrapSubcategory, "invalid-pipe");
      return false;
    }
  } else {
    ServiceEvent(EventName::kSecurityPrompt);
    IngestEvent(EventName::kSecurityPrompt, "check", "elevated-security", "required");
    // The pipes come before the launch, because the child checks their folder as soon as it
    // starts.
    if (!makePipes()) {
      InstallerLog(kLogError, kClass, "Failed to make the pipes for the elevated process.");
      // Cleared on each failure of the parent, so a later call can try again instead of being told
      // that a launch is under way.
      launching_ = false;
      return false;
    }
    // Any false answer is handled as a refused prompt. The bridge is closed before the folder is
    // removed, since rmdir takes only an empty folder.
    if (!MessageGatewayMac::elevateAndLaunchProcess(*this)) {
      InstallerLog(kLogError, kClass, "User cancelled on the elevation prompt.");
      ServiceEvent(EventName::kSecurityPromptNo);
      IngestEvent(EventName::kSecurityPromptNo, "input", "credentials", "no");
      setFailureTag(kElevationRefusedTag);
      bridge_.closeBridge();
      removePipeFolder();
      launching_ = false;
      return false;
    }
    InstallerLog(kLogInfo, kClass, "User provided credentials on the elevation prompt.");
    ServiceEvent(EventName::kSecurityPromptYes);
    IngestEvent(EventName::kSecurityPromptYes, "input", "credentials", "yes");
  }

  // Set before the thread runs, so what it receives may send at once.
  initialised_ = true;
  if (!startIpcThread()) {
    // Taken back so that sendPacket refuses at once. The pipes' folder is left to closeGateway.
    initialised_ = false;
    InstallerLog(kLogError, kClass, "Failed to start listening to IPC Packets.");
    ServiceEvent(EventName::kInitFailure);
    IngestInitFailure(kBootStrapSubcategory, "listen-ipc-failed");
    if (!child)
      setFailureTag("-listenIPCThreadFailed");
    launching_ = false;
    return false;
  }
  InstallerLog(kLogDebug, kClass, "Successfully initialized MessageGateway.");
  launching_ = false;
  return true;
}

// Makes the folder first and the pipes inside it. Only a taken name leads to another attempt, at
// most 8 in all; a failing bridge ends the call, as a new name would not help. Each failure leaves
// a tag for getFailureTag.
bool MessageGateway::makePipes() {
  for (int attempt = 0; attempt < kPipeNameAttempts; ++attempt) {
    const std::string folder = pipeFolder(pipeName);
    // mkdir fails on any existing entry, links included, so success proves that this process made
    // the folder, and made it closed to others.
    if (mkdir(folder.c_str(), 0700) != 0) {
      // Saved before the log call, which may change errno.
      const int error = errno;
      InstallerLog(kLogWarn, kClass, "Cannot make the pipes' folder %s: %s", folder.c_str(),
                   StringUtils::GetErrorString(error).c_str());
      if (error != EEXIST)
        break;
      // Somebody has that name: a folder never made here is never used.
      StringUtils::GenerateUUID(pipeName);
      continue;
    }
    {
      // From here on removePipeFolder knows what to remove; the lock keeps the two from meeting in
      // madeFolder_.
      std::lock_guard hold(folderLock_);
      madeFolder_ = folder;
    }
    // Marked as this run's, so a later run removes it, FIFOs and all, when
    // this one is killed before it could.
    if (!NelvoUtils::MarkRunFolder(folder))
      InstallerLog(kLogWarn, kClass, "Cannot mark the pipes' folder %s as this run's",
                   folder.c_str());
    const int code = bridge_.makePipes(bridgeName(pipeName));
    if (code == 0)
      return true;
    // The bridge made no usable pipes, so the folder goes at once instead of waiting for the
    // teardown.
    removePipeFolder();
    setFailureTag(BridgeFailureTag(code));
    return false;
  }
  // Reached when no folder could be made, after a different mkdir error or after the last attempt;
  // the bridge was never asked, so the code -6 is set here.
  setFailureTag(BridgeFailureTag(-6));
  return false;
}

// Removes only what makePipes recorded, so it does nothing in a child, which merely uses its
// parent's folder. The mark is removed first, because rmdir fails while anything lies inside.
void MessageGateway::removePipeFolder() {
  std::lock_guard hold(folderLock_);
  // Its FIFOs went with the bridge; an empty folder of ours, but for its
  // mark, is all that is left.
  if (!madeFolder_.empty())
    NelvoUtils::UnmarkRunFolder(madeFolder_);
  // A folder that is gone already counts as removed.
  if (!madeFolder_.empty() && rmdir(madeFolder_.c_str()) != 0 && errno != ENOENT)
    InstallerLog(kLogWarn, kClass, "Cannot remove the pipes' folder %s: %s", madeFolder_.c_str(),
                 StringUtils::GetErrorString(-1).c_str());
  // Forgotten even when rmdir failed, so a second call neither tries nor warns again.
  madeFolder_.clear();
}

// Makes the reading thread, under the same lock waitForIpcThread takes to join it, so a join
// cannot meet a half-made thread.
bool MessageGateway::startIpcThread() {
  std::lock_guard hold(threadLock_);
  // Once closing has begun no thread is started. Nothing here resets the flag, so a closed gateway
  // cannot be opened again.
  if (closing_)
    return false;
  // Connecting from the moment the call succeeds: the workflow reads 0 as a
  // child that is gone.
  ipcState_ = 1;
  // Set before the thread exists: closeGateway loops on this flag and would otherwise miss a
  // thread that has not yet run its first line.
  ipcRunning_ = true;
  if (!ipcThread_.create(&MessageGateway::IpcThreadMain, this) ||
      ipcThread_.getHandle() == pthread_t{}) {
    ipcRunning_ = false;
    ipcState_ = 0;
    InstallerLog(kLogError, "InitMessageGateway", "Failed to start the worker Thread");
    return false;
  }
  // Records that there is one thread to join; waitForIpcThread clears it, so the thread is not
  // joined twice.
  threadHeld_ = true;
  return true;
}

void MessageGateway::IpcThreadMain(void* gateway) {
  static_cast<MessageGateway*>(gateway)->ipcThreadProc();
}

// Two things end the channel in good order: this gateway closing, or the whole application's
// terminate flag.
bool MessageGateway::terminating() const {
  IApplicationContext* context = Context();
  return closing_ || (context != nullptr && context->terminate);
}

// The life of the channel on its own thread: connect, greet, read until something ends it, close.
// The parent opens the bridge as its first end and the child joins, each waiting up to 60000 ms
// for the other.
void MessageGateway::ipcThreadProc() {
  IApplicationContext* context = Context();
  const bool child = context != nullptr && context->isChild;
  // A teardown that began before the thread got here skips the connect; 4 is simply not 0 and
  // takes the failure path.
  const int code =
      terminating()
          ? 4
          : bridge_.initCommBridge(child ? CBPipeContextJoining : CBPipeContextFirst,
                                   bridgeName(pipeName), true, kConnectTimeoutMs, nullptr, nullptr);
  if (code != 0) {
    InstallerLog(kLogError, kIpcClass, "Error initializing IPC");
    // The tag is set before the state, so whoever sees state 0 also finds the reason.
    setFailureTag(BridgeFailureTag(code));
    ipcState_ = 0;
    ipcRunning_ = false;
    return;
  }
  // Ends the wait in sendPacket, which goes on only while the state is 1.
  ipcState_ = 2;
  // Runs ahead of the first read, so the parent's settings are on their way before any packet is
  // answered. In a child the call returns without sending.
  sendInitMessage();
  while (!terminating()) {
    CBPacket packet;
    // A negative result is an error, 0 means that packet was filled, and a positive one that
    // nothing has arrived yet.
    const int read = bridge_.readMessage(packet);
    if (read < 0) {
      if (terminating())
        break;  // closed for the teardown: no failure
      InstallerLog(kLogError, kIpcClass, "Error reading packet : %d", read);
      setFailureTag("-commBridgeIPCFailed-" + std::to_string(read));
      ipcState_ = 0;
      break;
    }
    if (read == 0) {
      // False means that the other side has ended the channel; the state and the tag are set by
      // then.
      if (!handlePacket(packet))
        break;
      // What came meanwhile is read at once: one packet a pass fell behind
      // the child's progress by seconds, its end among what waited.
      continue;
    }
    // Reached only when nothing was waiting, so the pause costs no time while packets are queued.
    platform::Timing::Sleep(kReadPass);
  }
  if (bridge_.closeBridge() == 0)
    InstallerLog(kLogTrace, kClass, "Successfully closed IPC channel");
  // The thread's last act: closeGateway stops closing the bridge and goes on to the join once it
  // sees this.
  ipcRunning_ = false;
}

// Runs on the IPC thread, so a slow receiver delays the packets behind it. False ends the read
// loop; a packet that is dropped or unknown still gives true and keeps the channel open.
bool MessageGateway::handlePacket(const CBPacket& packet) {
  IApplicationContext* context = Context();
  switch (packet.type) {
    // Only the child takes settings from the other side; a parent that receives this packet
    // ignores it.
    case CB_PktID_Init:
      if (context != nullptr && context->isChild)
        parseInitMessage(packet.payload);
      return true;
    case CB_PktID_ViewMessageFromUI:
      handleViewMediatorMessage(packet.payload, true);
      return true;
    case CB_PktID_ViewMessageFromSilent:
      handleViewMediatorMessage(packet.payload, false);
      return true;
    case CB_PktID_Terminate:
    // Both types mean that the other side is finished with this channel. channelLost sets the
    // state to 0, which the workflow reads as a child that is gone.
    case CB_PktID_InvalidParent:
      bridge_.closePipes();
      InstallerLog(kLogInfo, kClass, "Error CB_PktID_Terminate");
      channelLost("-commBridgeIPCFailed");
      return false;
    case CB_PktID_WorkflowState:
      if (IWorkflowManager* workflow = context ? context->getWorkflowManager() : nullptr)
        workflow->applyWorkflowState(packet.payload);
      return true;
    case CB_PktID_ProxyData:
      handleProxyData(packet.payload);
      return true;
    case CB_PktID_ProgressState:
      if (IWorkflowManager* workflow = context ? context->getWorkflowManager() : nullptr)
        workflow->applyProgressState(packet.payload);
      return true;
    // Stored directly rather than through setTvdVersion, which would send the value straight back.
    case CB_PktID_TvdVersion:
      if (context != nullptr)
        context->tvdVersion = packet.payload;
      return true;
    case CB_PktID_LctManifestUrl:
      if (childsOwn(packet))
        return true;
      // An empty payload keeps the URL known so far. The value goes to the features data alone and
      // is not sent on.
      if (IFeaturesData* features = context ? context->getFeaturesData() : nullptr) {
        if (!packet.payload.empty())
          features->setLctManifestUrl(packet.payload);
      }
      return true;
    case CB_PktID_StartLct:
      if (childsOwn(packet))
        return true;
      // The handler normally does the work on a thread of its own, so the read loop can carry on
      // during the collection.
      if (ILctWorkflowHandler* lct = context ? context->getLctWorkflowHandler() : nullptr)
        lct->startLctWorkflow(packet.payload);
      return true;
    default:
      InstallerLog(kLogInfo, kClass, "Unhandled IPC message: %d", packet.type);
      return true;
  }
}

// True means that the packet has been dropped and the caller has nothing more to do. Both packets
// guarded this way travel from child to parent only.
bool MessageGateway::childsOwn(const CBPacket& packet) {
  IApplicationContext* context = Context();
  if (context == nullptr || !context->isChild)
    return false;
  // A child never fetches or runs what its parent names.
  InstallerLog(kLogWarn, kClass, "Dropped IPC message %d: only the elevated process sends it",
               packet.type);
  return true;
}

// Fills the child's context from the parent's settings. The pipe name, sessionId and isJBWWorkflow
// keep their present values when an element is missing; the others are overwritten, with an empty
// string if need be. A document that does not parse behaves as if every element were missing.
void MessageGateway::parseInitMessage(const std::string& xml) {
  IApplicationContext* context = Context();
  if (context == nullptr)
    return;
  NelvoUtils::XMLParser parser;
  parser.initWithXMLString(xml);
  // A name the Install Helper makes its pipes under: a UUID, nothing else.
  if (auto value = Query(parser, "/init/installHelperPipeName")) {
    if (StringUtils::IsUUID(*value))
      context->installHelperPipeName = *value;
    else
      InstallerLog(kLogWarn, kClass, "Refused the Install Helper's pipe name \"%s\": no UUID",
                   value->c_str());
  }
  if (auto value = Query(parser, "/init/sessionId"))
    context->sessionId = *value;
  if (auto value = Query(parser, "/init/isJBWWorkflow"))
    context->isJBWWorkflow = *value;
  // The rest is passed on, empty when it is missing.
  auto text = [&parser](const char* query) { return Query(parser, query).value_or(""); };
  const std::string userGuid = text("/init/userGuid");
  const std::string serviceLevel = text("/init/userServiceLevel");
  const std::string serviceCode = text("/init/userServiceCode");
  const std::string countryCode = text("/init/countryCode");
  if (QEVWrapper* qev = QEVWrapper::getInstance()) {
    qev->setUserGuid(userGuid);
    qev->setCountryCode(countryCode);
  }
  if (IngestWrapper* ingest = IngestWrapper::getInstance()) {
    ingest->setUserGuid(userGuid);
    ingest->setServiceLevel(serviceLevel);
    ingest->setServiceCode(serviceCode);
    ingest->setCountryCode(countryCode);
  }
  // The parent got both values from one getOrCreateContextGuid call, so they are set together
  // here.
  context->config.setContextGuid(text("/init/contextGUID"), text("/init/contextInit"));
  if (IFeaturesData* features = context->getFeaturesData()) {
    // Only the exact text counts.
    features->enableLCT = text("/init/enableLCT") == "true";
    // Text such as "True" or "1" switches the option off, just as a missing element does.
    features->precheckLctConsent = text("/init/precheckLctConsent") == "true";
    features->setLctErrorCodeList(text("/init/lctErrorCodeList"));
  }
}

// Hands a message from the other process to this one's mediator. fromView gives the direction:
// true for what the window reported, false for what is to be shown in it. Only the name is logged,
// not the data.
void MessageGateway::handleViewMediatorMessage(const std::string& xml, bool fromView) {
  NelvoUtils::XMLParser parser;
  parser.initWithXMLString(xml);
  const std::string name = Query(parser, "/msg/message").value_or("");
  const std::string data = Query(parser, "/msg/data").value_or("");
  InstallerLog(kLogInfo, kClass, "Message received from other viewMediator: '%s' fromView:%d",
               name.c_str(), fromView ? 1 : 0);
  IApplicationContext* context = Context();
  IViewMediator* mediator = context != nullptr ? context->getViewMediator() : nullptr;
  // Without a mediator the message is dropped, not kept for later.
  if (mediator == nullptr)
    return;
  if (fromView)
    mediator->processMessageFromView(name, data);
  else
    mediator->sendMessageToView(name, data);
}

// Gives the proxy credentials to everything in this process that keeps a copy: the context, the
// mediator and both analytics wrappers.
void MessageGateway::handleProxyData(const std::string& xml) {
  NelvoUtils::XMLParser parser;
  const bool parsed = parser.initWithXMLString(xml);
  const std::string user = Query(parser, "//username").value_or("");
  const std::string password = Query(parser, "//password").value_or("");
  const bool remember = Query(parser, "//remember").value_or("") == "true";
  IApplicationContext* context = Context();
  if (context == nullptr)
    return;
  // A document that does not parse leaves the credentials stored in the context as they were.
  if (parsed) {
    context->setProxyCredentials(user, password);
    context->proxyRemember = remember;
  }
  if (IViewMediator* mediator = context->getViewMediator())
    mediator->setProxyCredentials(user, password);
  if (IngestWrapper* ingest = IngestWrapper::getInstance())
    ingest->setProxyCredentials(user, password);
  if (QEVWrapper* qev = QEVWrapper::getInstance())
    qev->setProxyCredentials(user, password);
}

// Waits but does not ask the thread to end; closeGateway does that first. threadLock_ is held
// during the join, so code running on the IPC thread must neither take that lock nor call this.
void MessageGateway::waitForIpcThread() {
  InstallerLog(kLogDebug, kClass, "Waiting for IPC channel to terminate.");
  std::lock_guard hold(threadLock_);
  if (threadHeld_) {
    ipcThread_.join();
    threadHeld_ = false;
  }
}

// The order is the point: refuse new work, end the thread, join it, close what is left of the
// bridge, remove the folder. The destructor calls this too, and a repeated call finds nothing left
// to do.
void MessageGateway::closeGateway() {
  // Set before the loop, so the thread takes the read error caused by the closing for a teardown
  // and records no failure.
  closing_ = true;
  initialised_ = false;
  // A connect still waiting for the child ends at once; one started just
  // after a close is ended by the next.
  while (ipcRunning_) {
    bridge_.closeBridge();
    // Tested again to spare the 5 ms when the close has ended the thread at once.
    if (ipcRunning_)
      std::this_thread::sleep_for(5ms);
  }
  waitForIpcThread();
  // Covers a bridge still open although no thread closed it, for instance when the thread could
  // not be started.
  if (bridge_.isInitialized())
    bridge_.closePipes();
  bridge_.closeBridge();
  // Last, because the folder can be removed only after the bridge has taken its pipes away.
  removePipeFolder();
}

int32_t MessageGateway::getState() {
  return ipcState_;
}

// Returns a copy made under the lock, since the IPC thread may set a new tag at any moment.
std::string MessageGateway::getFailureTag() {
  std::lock_guard hold(failureLock_);
  return lastErrorSuffix_;
}

void MessageGateway::setFailureTag(const std::string& tag) {
  std::lock_guard hold(failureLock_);
  lastErrorSuffix_ = tag;
}

// Tag first, then state, for the sake of a reader that reacts to state 0 by asking for the tag.
void MessageGateway::channelLost(const std::string& tag) {
  setFailureTag(tag);
  ipcState_ = 0;
}

// Returns the bridge's result, or -4 when there is no channel. It may block for the joining time,
// so a caller should expect about a second while the state is 1.
int32_t MessageGateway::sendPacket(int32_t type, const std::string& payload) {
  if (!initialised_)
    return -4;
  // Only a child still joining is worth the wait: a channel that was lost or
  // never made does not come back, and every step of a run that goes on to
  // its end without the child would wait on it.
  for (int step = 0; step < kSendWaitSteps && ipcState_ == 1 && !bridge_.isInitialized(); ++step)
    platform::Timing::Sleep(kSendWaitStep);
  // Asked again, because the wait also ends when its steps run out, when the connection fails or
  // when the gateway closes.
  if (!initialised_ || !bridge_.isInitialized())
    return -4;
  return bridge_.sendMessage(CBPacket{type, kCBPacketNone, 0, payload});
}

// The parent's side of parseInitMessage. Called on the IPC thread once the state is 2, so the send
// does not wait for a joining child.
void MessageGateway::sendInitMessage() {
  IApplicationContext* context = Context();
  if (context == nullptr || context->isChild || !initialised_)
    return;
  std::string isNew;
  // The call also fills isNew, which travels as contextInit, so it has to come before the document
  // is built.
  const std::string contextGuid = context->config.getOrCreateContextGuid(isNew);
  // These stay empty without a profile, and are sent all the same.
  std::string userId, serviceLevel, serviceCode, countryCode;
  if (IUserProfile* profile = context->getUserProfile()) {
    userId = profile->userId;
    serviceLevel = profile->serviceLevel;
    serviceCode = profile->serviceCode;
    countryCode = profile->countryCode;
  }
  IFeaturesData* features = context->getFeaturesData();
  // The names have to match the paths parseInitMessage asks for: an element renamed on one side
  // alone arrives as missing, without any error.
  const std::string xml = BuildXml(
      "init",
      {{"tempLocation", context->getTempExtractionPath()},
       {"installHelperPipeName", context->installHelperPipeName},
       {"sessionId", context->sessionId},
       {"isJBWWorkflow", context->isJBWWorkflow},
       {"userGuid", userId},
       {"userServiceLevel", serviceLevel},
       {"userServiceCode", serviceCode},
       {"countryCode", countryCode},
       {"contextGUID", contextGuid},
       {"contextInit", isNew},
       {"enableLCT", BoolText(features != nullptr && features->enableLCT)},
       {"precheckLctConsent", BoolText(features != nullptr && features->precheckLctConsent)},
       {"lctErrorCodeList", features != nullptr ? features->getLctErrorCodeList() : ""}});
  sendPacket(CB_PktID_Init, xml);
}

// The flag selects the packet type, and the type alone tells the other side which way to pass the
// message. A message that cannot be sent is dropped without notice to the caller.
void MessageGateway::sendViewMediatorMessage(const std::string& name, const std::string& data,
                                             bool fromView) {
  InstallerLog(kLogInfo, kClass, "Sending message to other viewMediator: '%s' fromView:%d",
               name.c_str(), fromView ? 1 : 0);
  sendPacket(fromView ? CB_PktID_ViewMessageFromUI : CB_PktID_ViewMessageFromSilent,
             BuildXml("msg", {{"message", name}, {"data", data}}));
}

void MessageGateway::sendProxyData() {
  IApplicationContext* context = Context();
  if (context == nullptr)
    return;
  const IApplicationContext::ProxyCredentials credentials = context->getProxyCredentials();
  // The receiver looks for these three names anywhere in the document, so they matter while the
  // root's name does not.
  sendPacket(CB_PktID_ProxyData,
             BuildXml("proxydata", {{"username", credentials.userName},
                                    {"password", credentials.password},
                                    {"remember", BoolText(context->proxyRemember)}}));
}

// Keeps the version here and gives it to the other process; that side stores it without answering,
// so the value does not circle between the two.
void MessageGateway::setTvdVersion(const std::string& version) {
  if (IApplicationContext* context = Context())
    context->tvdVersion = version;
  sendPacket(CB_PktID_TvdVersion, version);
}

void MessageGateway::setLctManifestUrl(const std::string& url) {
  IApplicationContext* context = Context();
  if (context == nullptr)
    return;
  // Only the child passes the URL on, as a child drops this packet when it receives one. Both
  // processes keep a copy of their own.
  if (context->isChild)
    sendPacket(CB_PktID_LctManifestUrl, url);
  if (IFeaturesData* features = context->getFeaturesData())
    features->setLctManifestUrl(url);
}

void MessageGateway::requestLctWorkflow(const std::string& lctErrorCode) {
  IApplicationContext* context = Context();
  if (context == nullptr)
    return;
  // The collection runs in the parent, so the child only asks for it. If the channel is gone, the
  // request is lost and nothing starts here in its place.
  if (context->isChild) {
    sendPacket(CB_PktID_StartLct, lctErrorCode);
    return;
  }
  if (ILctWorkflowHandler* lct = context->getLctWorkflowHandler())
    lct->startLctWorkflow(lctErrorCode);
}
