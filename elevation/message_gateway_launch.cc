/*
 * Starts the installer's elevated child and installs the privileged helper tool, reporting each
 * failure to the log and to the caller as false. Both entry points first obtain an authorization
 * reference from the shared helper communicator and stop if it is refused. A launch then tries the
 * helper: bless it, send the request, check the XML reply. A failure at any of those three steps
 * leads to the privileged-exec command with the same executable and arguments, so false after a
 * granted authorization means that this last route failed too.
 */
#include <cctype>
#include <string>
#include <vector>

#include "api/application_context.h"
#include "api/ui.h"
#include "elevation/helper_tool_communicator.h"
#include "elevation/message_gateway.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/file_utils.h"
#include "nelvoutils/known_folders.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/xml_parser.h"
#include "platform/executable_path.h"
#include "platform/helper_tool.h"
#include "platform/spawn.h"
#include "platform/text.h"

namespace {

constexpr char kClass[] = "MessageGatewayMac";
constexpr int32_t kInstallSourceEsd = 1;

// The prompt's refusal, logged as the callers expect; true when granted.
bool Authorize(AuthorizationRef& authorization) {
  // The caller's reference is filled in here, so it is to be used only after a true return. A
  // cancelled prompt and any other failure differ only in the log line; both return false.
  const int32_t status = HelperToolCommunicator::instance().getAuthorizationRef(authorization);
  if (status == kAuthorizationSuccess)
    return true;
  if (status == kAuthorizationCanceled)
    InstallerLog(nelvo::kLogError, kClass, "Authorization cancelled by user");
  else
    InstallerLog(nelvo::kLogError, kClass, "Unable to create authorization (%d)", status);
  return false;
}

// Starts the child through the privileged-exec command without waiting for it.
bool LaunchFallback(const std::string& executable, const std::vector<std::string>& arguments) {
  InstallerLog(nelvo::kLogInfo, kClass, "In elevateAndLaunchProcessFallback now");
  platform::SpawnRequest request;
  // The order of argv matters: the command's own words come first, then the program it is to run,
  // then that program's arguments.
  request.argv = platform::PrivilegedExecCommand();
  request.argv.push_back(executable);
  request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
  int error = 0;
  std::optional<pid_t> pid = platform::StartProcess(request, &error);
  if (!pid) {
    InstallerLog(nelvo::kLogError, kClass,
                 "AuthorizationExecuteWithPrivileges failed with status: %d", error);
    return false;
  }
  // Nobody waits for this process here, so it is handed over for reaping; an exited child that is
  // never reaped stays a zombie.
  platform::ReapInBackground(*pid);
  InstallerLog(nelvo::kLogInfo, kClass, "AuthorizationExecuteWithPrivileges succeeded.");
  return true;
}

// The helper's reply to a request it answered "Success": true only when it
// names the started process's retCode.
bool ReplyConfirmsLaunch(const std::string& reply) {
  NelvoUtils::XMLParser parser;
  std::string result;
  if (!parser.initWithXMLString(reply) || !parser.stringValueForXQuery("/output/result", result)) {
    InstallerLog(nelvo::kLogError, kClass,
                 "Failed to initialize the XML returned by VDHelperTool.");
    return false;
  }
  std::string retCode;
  // Only the presence of retCode is tested, while its value is just logged: result "SUCCESS" with
  // retCode 5 returns true, and "success" without a retCode returns false.
  if (platform::AsciiLower(result) == "success" &&
      parser.stringValueForXQuery("/output/retCode", retCode)) {
    InstallerLog(nelvo::kLogInfo, kClass, "Launch process was successful with retCode %s",
                 retCode.c_str());
    return true;
  }
  InstallerLog(nelvo::kLogError, kClass, "Invalid XML returned from VDHelperTool.");
  return false;
}

}  // namespace

namespace MessageGatewayMac {

bool elevateAndLaunchProcess(const MessageGateway& gateway) {
  IApplicationContext* context = IApplicationContext::getInstance();
  if (context != nullptr && context->getViewMediatorUIMac() != nullptr)
    context->getViewMediatorUIMac()->bringApplicationToFront();

  HelperToolCommunicator& helper = HelperToolCommunicator::instance();
  AuthorizationRef authorization;
  if (!Authorize(authorization))
    return false;

  const std::string executable = platform::ExecutablePath();
  // Built once, ahead of the choice of route, so that both routes pass the child the same command
  // line. Without a context the locale argument is still present, as a bare "--locale=".
  std::vector<std::string> arguments = {"--pipename=" + gateway.pipeName,
                                        "--locale=" + (context ? context->locale : "")};
  std::string test;
  if (context != nullptr && context->commandLine.getArgumentValue("test", test))
    arguments.push_back("--test=" + test);

  if (!helper.blessHelper(authorization)) {
    InstallerLog(nelvo::kLogError, kClass, "Failed to bless helper tool.");
    return LaunchFallback(executable, arguments);
  }

  HelperToolCommunicator::PathPairs files;
  // The path is built up in place, ending as the bundle folder followed by
  // resources/TalvoQFX.dylib. If a step fails, the list stays empty and the launch goes on without
  // the library.
  if (context != nullptr && context->installSource == kInstallSourceEsd) {
    std::string library;
    if (NelvoUtils::GetKnownFolderPath(NelvoUtils::KnownFolder::kRunningBundleFolder, library) &&
        NelvoUtils::FileUtils::AppendPathComponent(library, "resources") &&
        NelvoUtils::FileUtils::AppendPathComponent(library, "TalvoQFX.dylib")) {
      files.emplace_back(library, "resources");
      InstallerLog(nelvo::kLogInfo, kClass, "ESD mode: passing QFX path to copy to resources %s",
                   library.c_str());
    }
  }

  std::string reply;
  const int32_t status =
      helper.launchProcessViaHelperTool(executable, arguments, false, reply, files, {});
  // The status and the reply are separate checks: the reply is read only once the status reports
  // success, and it must then confirm the launch itself.
  if (status != kHelperToolSucceeded) {
    InstallerLog(nelvo::kLogError, kClass,
                 "Failure returned by launchElevatedProcessViaHelperTool. Status: %d", status);
    return LaunchFallback(executable, arguments);
  }
  if (ReplyConfirmsLaunch(reply))
    return true;
  return LaunchFallback(executable, arguments);
}

bool blessHelperTool() {
  HelperToolCommunicator& helper = HelperToolCommunicator::instance();
  AuthorizationRef authorization;
  if (!Authorize(authorization))
    return false;
  // Unlike a launch, this has no second route, so a failed bless is the final result.
  if (helper.blessHelper(authorization))
    return true;
  InstallerLog(nelvo::kLogError, kClass, "Failed to bless helper tool.");
  return false;
}

}  // namespace MessageGatewayMac
