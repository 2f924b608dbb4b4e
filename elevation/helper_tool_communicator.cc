/*
 * Turns a program path, its arguments and the items to copy into an XML request, passes that to a
 * privileged helper and reduces the answer to a status number. launchProcessViaHelperTool builds
 * the text; sendMessageToHelperTool then takes the lock, lets connectToHelperTool check or open
 * the shared connection_, sends, waits as long as replyWait reads out of the request, and grades
 * the answer through statusOfReply. Authorization and blessing go another way: they run external
 * commands and judge how these ended. reBlessHelperToolUsingZEQ uses the request path again, so it
 * needs a helper that already answers.
 */
#include "elevation/helper_tool_communicator.h"

#include <algorithm>
#include <cctype>

#include "installer_log/installer_log.h"
#include "nelvoutils/file_utils.h"
#include "nelvoutils/known_folders.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/os_utils.h"
#include "nelvoutils/string_utils.h"
#include "nelvoutils/xml_parser.h"
#include "platform/executable_path.h"
#include "platform/spawn.h"
#include "platform/text.h"

namespace {

constexpr char kClass[] = "HelperToolCommunicator";
// Stands before the XML texts in the request and reply lines.
constexpr char kZeroWidthSpace[] = "\u200B";

using NelvoUtils::XMLNodeHandle;
using NelvoUtils::XMLParser;

// Writes one element named `kind` per pair, in the order of the list. With "file", the pair
// {"/a/b", "/c"} becomes a file element holding source "/a/b" and destination "/c".
void AddPairs(XMLParser& parser, XMLNodeHandle dependencies, const char* kind,
              const HelperToolCommunicator::PathPairs& pairs) {
  for (const auto& [source, destination] : pairs) {
    XMLNodeHandle item = nullptr;
    // Without its element a pair has no parent for source and destination, so it is skipped and
    // the next one is tried.
    if (!parser.addChildToNode(kind, "", dependencies, item))
      continue;
    parser.addChildToNode("source", source, item);
    parser.addChildToNode("destination", destination, item);
  }
}

// What a finished command's status says, for the log.
std::string Describe(const std::optional<platform::ProcessExit>& exit, int startError) {
  if (!exit)
    return "the command could not be run (" + StringUtils::GetErrorString(startError) + ")";
  if (exit->exited)
    return "the command exited with status " + std::to_string(exit->code);
  return "the command was killed by signal " + std::to_string(exit->signal);
}

// Starts the command and waits for it to end, so the caller is held for as long as the command
// runs. An empty result with startError filled in tells a command that never started from one that
// ran and failed.
std::optional<platform::ProcessExit> RunCommand(const std::vector<std::string>& argv,
                                                int& startError) {
  platform::SpawnRequest request;
  request.argv = argv;
  std::optional<pid_t> pid = platform::StartProcess(request, &startError);
  if (!pid)
    return std::nullopt;
  return platform::WaitForProcess(*pid);
}

}  // namespace

HelperToolCommunicator::HelperToolCommunicator() : lock_(kLockName) {}

HelperToolCommunicator& HelperToolCommunicator::instance() {
  // A function-local static is built once, on the first call, even when threads race for it. All
  // callers therefore share one lock and one connection.
  static HelperToolCommunicator communicator;
  return communicator;
}

// Returns an empty text when the skeleton of the request cannot be built; the values are filled in
// only after that.
HelperToolActionRequest HelperToolCommunicator::buildActionRequest(
    const std::string& path, const std::vector<std::string>& arguments, bool waitForFinish,
    const PathPairs& fileDependencies, const PathPairs& folderDependencies) {
  XMLParser parser;
  XMLNodeHandle root = nullptr;
  XMLNodeHandle actionArgs = nullptr;
  XMLNodeHandle cmdArgs = nullptr;
  // The order counts: each call hangs its node on one that an earlier call filled in, and && stops
  // at the first failure. Creating cmdArgs here, before processPath is added below, is what puts
  // it first in actionArgs.
  if (!parser.initWithXMLString("<action></action>") || !parser.getRootNode(root) ||
      !parser.addChildToNode("actionType", "createProcess", root) ||
      !parser.addChildToNode("actionArgs", "", root, actionArgs) ||
      !parser.addChildToNode("cmdArgs", "", actionArgs, cmdArgs))
    return "";
  parser.addChildToNode("processPath", path, actionArgs);
  // replyWait reads this text back out of the finished request to choose how long to wait for the
  // reply.
  parser.addChildToNode("waitForFinish", waitForFinish ? "true" : "false", actionArgs);
  // Arguments go in as raw text and the parser escapes them: "a&<b" is written as a&amp;&lt;b. An
  // empty list still leaves the cmdArgs element in place.
  for (const std::string& argument : arguments)
    parser.addChildToNode("cmdArg", argument, cmdArgs);
  if (!fileDependencies.empty() || !folderDependencies.empty()) {
    XMLNodeHandle dependencies = nullptr;
    if (parser.addChildToNode("dependencies", "", actionArgs, dependencies)) {
      AddPairs(parser, dependencies, "file", fileDependencies);
      AddPairs(parser, dependencies, "folder", folderDependencies);
    }
  }
  std::string xml;
  parser.getXMLString(xml);
  return xml;
}

// Text that does not parse and a well-formed reply without success earn the same status; only the
// log tells them apart. The comparison is case-sensitive, so "success" counts as a failure.
int32_t HelperToolCommunicator::statusOfReply(const std::string& reply) {
  XMLParser parser;
  if (!parser.initWithXMLString(reply)) {
    InstallerLog(nelvo::kLogError, kClass,
                 "sendMessageToHelperTool initWithXMLString failed for string %s", reply.c_str());
    return kHelperToolFailed;
  }
  std::string result;
  if (parser.stringValueForXQuery("/output/result", result) && result == "Success") {
    InstallerLog(nelvo::kLogTrace, kClass, "sendMessageToHelperTool: Success!!");
    return kHelperToolSucceeded;
  }
  return kHelperToolFailed;
}

// Takes the wait from the request text and not from a parameter, so a request built elsewhere and
// given straight to sendMessageToHelperTool follows the same rule. Text that does not parse, or
// has no waitForFinish, gets the 60000 ms limit.
std::optional<int64_t> HelperToolCommunicator::replyWait(const std::string& request) {
  XMLParser parser;
  std::string waitForFinish;
  if (parser.initWithXMLString(request) &&
      parser.stringValueForXQuery("/action/actionArgs/waitForFinish", waitForFinish) &&
      platform::AsciiLower(waitForFinish) == "true") {
    InstallerLog(nelvo::kLogTrace, kClass, "sendMessageToHelperTool: waitforfinish is true");
    return std::nullopt;
  }
  return kReplyWaitMs;
}

int32_t HelperToolCommunicator::launchProcessViaHelperTool(
    const std::string& path, const std::vector<std::string>& arguments, bool waitForFinish,
    std::string& reply, const PathPairs& fileDependencies, const PathPairs& folderDependencies) {
  InstallerLog(nelvo::kLogInfo, kClass, "Method Entry: launchProcessViaHelperTool path = %s",
               path.c_str());
  const HelperToolActionRequest request =
      buildActionRequest(path, arguments, waitForFinish, fileDependencies, folderDependencies);
  InstallerLog(nelvo::kLogInfo, kClass,
               "Inside launchProcessViaHelperTool | Action request passed to VDHelperTool: %s%s",
               kZeroWidthSpace, request.c_str());
  const int32_t status = sendMessageToHelperTool(request, reply, kMachServiceName);
  InstallerLog(nelvo::kLogInfo, kClass,
               "Inside launchProcessViaHelperTool | Status:%d & Response XML recevied from "
               "VDHelperTool: %s%s",
               status, kZeroWidthSpace, reply.c_str());
  return status;
}

// Reports no result: the caller looks at connection_ afterwards. sendMessageToHelperTool already
// holds lock_ when it calls this, so the lock has to let the thread that owns it enter again.
void HelperToolCommunicator::connectToHelperTool(const std::string& serviceName) {
  ScopedLock hold(&lock_);
  InstallerLog(nelvo::kLogTrace, kClass, "Inside connectToHelperTool");
  if (connection_) {
    // The connection stays open between requests, so a helper that was restarted meanwhile leaves
    // a dead one behind. Checking here lets the next request go out on a new connection instead of
    // failing.
    if (connection_->Usable())
      return;
    // The helper closed its end (or spoke unasked) since the last request.
    connection_.reset();
    InstallerLog(nelvo::kLogError, kClass, "connection with helper tool invalidated");
  }
  InstallerLog(nelvo::kLogTrace, kClass, "Not connected with tool, establishing connection");
  std::string why;
  // serviceName plays no part in finding the helper; it only appears in the message below.
  if (platform::HelperToolConnection::Open(connection_, why) !=
      platform::HelperToolConnection::Opened::kConnected)
    InstallerLog(nelvo::kLogError, kClass, "Cannot connect to %s: %s", serviceName.c_str(),
                 why.c_str());
}

int32_t HelperToolCommunicator::sendMessageToHelperTool(const std::string& request,
                                                        std::string& reply,
                                                        const std::string& serviceName) {
  InstallerLog(nelvo::kLogInfo, kClass,
               "Method Entry: sendMessageToHelperTool inactionXML = %s with helper %s",
               request.c_str(), serviceName.c_str());
  // Held until the reply is in or the exchange has failed. A request that waits without limit
  // therefore keeps the requests of other threads waiting just as long.
  ScopedLock hold(&lock_);
  InstallerLog(nelvo::kLogTrace, kClass, "Helper tool Lock acquired");
  connectToHelperTool(serviceName);

  int32_t status = kHelperToolFailed;
  // Stands in for the reply on the paths where no answer arrives, so the caller still gets XML
  // with a result in it.
  std::string answer = kDefaultReply;
  if (!connection_) {
    InstallerLog(nelvo::kLogError, kClass, "sendMessageToHelperTool failed!");
    // This status is 0, which here means that nothing was sent and not that the request succeeded;
    // success is 4.
    status = kHelperToolNotConnected;
  } else if (!connection_->Send(request)) {
    InstallerLog(nelvo::kLogError, kClass, "sendMessageToHelperTool ERROR %s:%d",
                 "the request could not be sent", 1);
    status = kHelperToolConnectionFailed;
    // Part of the request may already be on the wire, so the next one must not follow it on the
    // same connection.
    connection_.reset();
  } else {
    const std::optional<int64_t> wait = replyWait(request);
    std::string text;
    // Left empty for a wait without limit. Otherwise the value is nominal time that Timing scales:
    // at a scale of 0.01, 60000 ms pass in 600 ms.
    std::optional<platform::Timing::Nominal> limit;
    if (wait)
      limit = platform::Timing::Nominal(*wait);
    switch (connection_->Receive(text, limit)) {
      case platform::HelperToolConnection::Received::kReply:
        // The text goes to the caller as it came, even when it earns a failure status or is not
        // XML at all.
        answer = text;
        InstallerLog(nelvo::kLogTrace, kClass, "sendMessageToHelperTool: Response %s!!",
                     answer.c_str());
        status = statusOfReply(answer);
        break;
      case platform::HelperToolConnection::Received::kTimedOut:
        InstallerLog(nelvo::kLogError, kClass, "sendMessageToHelperTool: Wait Timed Out");
        status = kHelperToolTimedOut;
        // A reply that comes later must not pass for the next request's.
        connection_.reset();
        break;
      case platform::HelperToolConnection::Received::kClosed:
      case platform::HelperToolConnection::Received::kOversized:
      case platform::HelperToolConnection::Received::kFailed:
        InstallerLog(nelvo::kLogError, kClass, "sendMessageToHelperTool ERROR %s:%d",
                     "the connection failed before the whole reply arrived", 1);
        status = kHelperToolConnectionFailed;
        // What is left of a broken or oversized reply could otherwise be read as the start of the
        // next answer.
        connection_.reset();
        break;
    }
  }
  reply = answer;
  InstallerLog(nelvo::kLogInfo, kClass, "Method Exit: sendMessageToHelperTool retCode = %d",
               status);
  return status;
}

// The major number decides first, so 11.0 passes although its minor is below 8; 10.7 fails and
// 10.8 passes. The version fields are looked at only when reading them succeeded.
bool HelperToolCommunicator::isXPCSupported() {
  InstallerLog(nelvo::kLogInfo, kClass, "Inside isXPCSupported");
  OSVersion version;
  // A version that cannot be read takes the newest branch.
  const bool supported = !GetCurrentOSVersion(version) || version.major > 10 ||
                         (version.major == 10 && version.minor >= 8);
  if (supported)
    InstallerLog(nelvo::kLogTrace, kClass,
                 "Inside isXPCSupported. XPC is supported on current OS.");
  else
    InstallerLog(nelvo::kLogInfo, kClass,
                 "Inside isXPCSupported. XPC is not supported on current OS.");
  return supported;
}

int32_t HelperToolCommunicator::getAuthorizationRef(AuthorizationRef& authorization) {
  InstallerLog(nelvo::kLogInfo, kClass, "Inside getAuthorizationRef");
  int startError = 0;
  const std::optional<platform::ProcessExit> exit =
      RunCommand(platform::AuthorizationCommand(), startError);
  // Stays in force unless the command exited by itself with 0, 126 or 127. A command that did not
  // start, was killed by a signal or exited with 1 thus ends as -60008.
  int32_t status = kAuthorizationInternal;
  if (exit && exit->exited) {
    if (exit->code == 0)
      status = kAuthorizationSuccess;
    else if (exit->code == 126)
      status = kAuthorizationCanceled;
    else if (exit->code == 127)
      status = kAuthorizationDenied;
  }
  // Written on each call, so a refusal also clears a grant left in the object by an earlier one.
  authorization.granted = status == kAuthorizationSuccess;
  InstallerLog(nelvo::kLogInfo, kClass, "Inside getAuthorizationRef. Return Status: %ld",
               static_cast<long>(status));
  return status;
}

// The argument is not read: the bless command runs whatever `granted` says.
bool HelperToolCommunicator::blessHelper(const AuthorizationRef&) {
  InstallerLog(nelvo::kLogInfo, kClass, "Inside blessHelper");
  if (!isXPCSupported())
    return false;
  std::string lastError;
  for (int attempt = 0; attempt < kBlessAttempts; ++attempt) {
    int startError = 0;
    const std::optional<platform::ProcessExit> exit =
        RunCommand(platform::HelperToolBlessCommand(), startError);
    if (exit && exit->Succeeded()) {
      InstallerLog(nelvo::kLogInfo, kClass,
                   "Inside blessHelper | SMJobBlessHelper blessed successfully");
      return true;
    }
    // Overwritten on each round, so after six failures only the last one reaches the log. The
    // pause follows the sixth attempt too, which makes 6 x 100 ms = 600 ms of pauses before false
    // is returned.
    lastError = Describe(exit, startError);
    platform::Timing::Sleep(platform::Timing::Nominal(kBlessPauseMs));
  }
  InstallerLog(nelvo::kLogError, kClass, "Inside blessHelper | Error in blessing SMJobBlessHelper");
  InstallerLog(nelvo::kLogError, kClass, "Inside blessHelper | Error: %s", lastError.c_str());
  return false;
}

int32_t HelperToolCommunicator::reBlessHelperToolUsingZEQ() {
  InstallerLog(nelvo::kLogInfo, kClass, "Inside reBlessHelperToolUsingZEQ");
  if (!isXPCSupported())
    return kHelperToolFailed;
  std::string path;
  std::string name;
  // Only the file name comes from the running executable; the folder is the shared one. The shared
  // copy must therefore carry the same file name as the program that asks for it.
  const bool built =
      NelvoUtils::GetKnownFolderPath(NelvoUtils::KnownFolder::kFamilyUtilitiesFolder, path) &&
      NelvoUtils::FileUtils::GetLastPathComponent(platform::ExecutablePath(), name) &&
      !name.empty() && NelvoUtils::FileUtils::AppendPathComponent(path, "Utils") &&
      NelvoUtils::FileUtils::AppendPathComponent(path, "Vandry Installer.app") &&
      NelvoUtils::FileUtils::AppendPathComponent(path, "Contents/MacOS/") &&
      NelvoUtils::FileUtils::AppendPathComponent(path, name);
  if (!built)
    return kHelperToolNotConnected;
  InstallerLog(nelvo::kLogTrace, kClass,
               "Inside reBlessHelperToolUsingZEQ. Launching executable from path: %s",
               path.c_str());
  std::string reply;
  // With waitForFinish false the 60 s reply limit applies, and the status is the one the helper's
  // reply earns, not a check that the blessing took effect.
  const int32_t status =
      launchProcessViaHelperTool(path, {"--mode=blessHelper"}, false, reply, {}, {});
  InstallerLog(nelvo::kLogTrace, kClass, "Inside reBlessHelperToolUsingZEQ. Response XML: %s",
               reply.c_str());
  return status;
}

void HelperToolCommunicator::disconnectForTesting() {
  // Waits for an exchange on another thread to finish, so the connection is not taken away from
  // under it.
  ScopedLock hold(&lock_);
  connection_.reset();
}
