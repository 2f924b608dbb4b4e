#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nelvoutils/named_lock.h"
#include "platform/helper_tool.h"

// The result of one request to the privileged helper tool.
enum HelperToolStatus : int32_t {
  kHelperToolNotConnected = 0,      // no (trusted) connection; nothing was sent
  kHelperToolConnectionFailed = 1,  // the connection failed during the request
  kHelperToolFailed = 2,            // a reply that is not XML, or whose result is not "Success"
  kHelperToolTimedOut = 3,          // no reply within the wait
  kHelperToolSucceeded = 4,         // the reply's /output/result is exactly "Success"
};

// The XML text of a request that asks the tool to start a process: its
// `action` of type "createProcess" with the program, its arguments, whether
// to wait for its end and what to copy first.
using HelperToolActionRequest = std::string;

// What the authorization prompt granted. The prompt has no reference to hand
// on: each privileged command asks again where the system wants it to.
struct AuthorizationRef {
  bool granted = false;
};

// Authorization statuses the callers tell apart.
enum : int32_t {
  kAuthorizationSuccess = 0,
  kAuthorizationDenied = -60005,
  kAuthorizationCanceled = -60006,
  kAuthorizationInternal = -60008,
};

// The client of the maker's privileged helper tool: it obtains the
// administrator right (the authorization command), installs the tool (the
// bless command), keeps one connection to its socket and sends one XML action
// request at a time, waiting for the reply (platform/helper_tool.h for the
// wire).
//
// Requests of the process are serialised by the request lock, held for the
// whole exchange; the connection lives between requests and is forgotten
// (under that lock) when the helper closed it, when a request failed on it, or
// after a reply that did not come in time, so a late answer is never read as
// the next request's.
class HelperToolCommunicator {
 public:
  // The helper's name in settings and logs.
  static constexpr const char* kMachServiceName = "com.talvo.tvd.installer.v2";
  static constexpr const char* kLockName = "TVDC.EM.HELPERTOOLINTF.LOCK.ID";
  // The reply every caller gets until the helper answered.
  static constexpr const char* kDefaultReply = "<output><result>Fail</result></output>";
  // Nominal waits.
  static constexpr int64_t kReplyWaitMs = 60000;
  static constexpr int64_t kBlessPauseMs = 100;
  static constexpr int kBlessAttempts = 6;

  using PathPairs = std::vector<std::pair<std::string, std::string>>;

  static HelperToolCommunicator& instance();

  // Asks the helper to start `path` as root with `arguments`, after copying
  // the dependencies; the reply text to `reply`.
  int32_t launchProcessViaHelperTool(const std::string& path,
                                     const std::vector<std::string>& arguments, bool waitForFinish,
                                     std::string& reply, const PathPairs& fileDependencies,
                                     const PathPairs& folderDependencies);
  // One request and its reply. `serviceName` names the helper in the log.
  int32_t sendMessageToHelperTool(const std::string& request, std::string& reply,
                                  const std::string& serviceName);
  // Connects when there is no connection.
  void connectToHelperTool(const std::string& serviceName);

  // True on hosts that report version 10.8 or later, and on hosts whose
  // version cannot be read.
  static bool isXPCSupported();
  // Runs the authorization command: 0 granted, -60006 dismissed, -60005 not
  // authorized, -60008 anything else (also a command that cannot start).
  int32_t getAuthorizationRef(AuthorizationRef& authorization);
  // Runs the bless command up to six times, pausing 100 ms after each failure;
  // true once it succeeded.
  bool blessHelper(const AuthorizationRef& authorization);
  // Asks the helper to start the shared copy of the bootstrapper with
  // "--mode=blessHelper": 2 when the host is too old, 0 when the path cannot be
  // built, else the request's status.
  int32_t reBlessHelperToolUsingZEQ();

  // The request text (`cmdArgs` first in `actionArgs`; `dependencies` only
  // when one is given, files before folders).
  static HelperToolActionRequest buildActionRequest(const std::string& path,
                                                    const std::vector<std::string>& arguments,
                                                    bool waitForFinish,
                                                    const PathPairs& fileDependencies,
                                                    const PathPairs& folderDependencies);
  // The status a reply text earns: 4 for /output/result exactly "Success",
  // else 2.
  static int32_t statusOfReply(const std::string& reply);

  // Tests start each case with no connection.
  void disconnectForTesting();

 private:
  HelperToolCommunicator();

  // The reply wait a request asks for: none (without limit) when its
  // waitForFinish reads "true" in any case.
  static std::optional<int64_t> replyWait(const std::string& request);

  NamedLock lock_;
  std::optional<platform::HelperToolConnection> connection_;
};
