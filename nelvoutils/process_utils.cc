/*
 * Starts programs, raises their windows, lists the running processes and kills them by name or
 * path. LaunchProcess and LaunchProcessDeElevated both go through Launch, which checks the path,
 * starts the child, looks for its window if asked, and then waits for it or hands it to the
 * background reaper. LaunchAppWithOpen resolves a bundle and starts its executable without going
 * through Launch. Listing and killing both read the process table and look up each executable,
 * using the bundle's information to settle which name an application goes by.
 */
#include "nelvoutils/process_utils.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "nelvoutils/file_utils.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/login_user_section.h"
#include "nelvoutils/nelvo_log.h"
#include "platform/application_window.h"
#include "platform/executable_path.h"
#include "platform/process_table.h"
#include "platform/property_list.h"
#include "platform/spawn.h"
#include "platform/timing.h"
#include "platform/unique_fd.h"
#include "platform/user_folders.h"

namespace ProcessUtils {
namespace {

constexpr const char* kGroup = "ProcessUtils";
// Nominal times, which platform::Timing can scale: an attempt about every 10 ms, for up to 5000
// ms.
constexpr platform::Timing::Nominal kBringToFrontLimit{5000};
constexpr platform::Timing::Nominal kBringToFrontStep{10};
// How long a program asked to end may take before it is killed.
constexpr platform::Timing::Nominal kStopGrace{10000};

#define LOG(logger, level, ...) nelvo::UtilityLog(logger, level, kGroup, __VA_ARGS__)

// Whether the child has ended, leaving it for the caller to reap.
bool HasEnded(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves an ended child waitable, so the later wait still gets its status. With WNOHANG
  // the call also returns 0 when nothing has ended; the zeroed si_pid then differs from pid.
  return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Blocks until a window is found, the child ends or the time is up. The outcome is only logged,
// because a launch counts as successful whatever becomes of its window.
void BringToFront(pid_t pid, nelvo::Logger* logger) {
  LOG(logger, nelvo::kLogInfo, "Searching for application with PID %d", pid);
  const auto deadline = platform::Timing::Deadline(kBringToFrontLimit);
  platform::WindowActivator windows;
  for (;;) {
    platform::WindowActivation result = windows.Activate(pid);
    // Only a missing window is worth another try; one that was found but could not be raised ends
    // the search with a warning.
    if (result != platform::WindowActivation::kNoWindow) {
      LOG(logger, nelvo::kLogInfo, "Bring application with PID %d to front", pid);
      if (result == platform::WindowActivation::kActivated)
        LOG(logger, nelvo::kLogInfo, "Bring to front success");
      else
        LOG(logger, nelvo::kLogWarn, "Bring to front failed");
      return;
    }
    // A program that has ended shows no window any more: a tool that runs
    // and exits (the set-up tool, once per product) is not waited on for
    // the whole search.
    if (HasEnded(pid)) {
      LOG(logger, nelvo::kLogInfo, "Application with PID %d ended before it showed a window", pid);
      return;
    }
    // Checked after an attempt, so the window is looked for at least once however short the limit
    // is.
    if (std::chrono::steady_clock::now() >= deadline) {
      LOG(logger, nelvo::kLogError,
          "Could not find any application running with PID %d. Cannot do bringToFront", pid);
      return;
    }
    platform::Timing::Sleep(kBringToFrontStep);
  }
}

// The launch itself. `user` runs the program as that account; `section` (the
// console-user section the account was read in) is held until the program
// has started, not through the wait.
bool Launch(const std::string& path, const std::vector<std::string>& arguments, int64_t& errorCode,
            bool waitForExit, int64_t& exitStatus, bool bringToFront, nelvo::Logger* logger,
            std::optional<platform::UserAccount> user,
            std::unique_ptr<SwitchToLoginUserCriticalSection> section,
            const platform::ChildStop* stop = nullptr) {
  if (path.empty()) {
    LOG(logger, nelvo::kLogError, "Inside LaunchProcess. Empty process path");
    errorCode = kLaunchEmptyPath;
    return false;
  }
  struct stat st {};
  // Only existence is tested here; whether the file can be run is left to the start below.
  if (stat(path.c_str(), &st) != 0) {
    LOG(logger, nelvo::kLogError, "Inside LaunchProcess. Process does not exists at: %s",
        path.c_str());
    errorCode = kLaunchMissingExecutable;
    return false;
  }
  LOG(logger, nelvo::kLogDebug, "Launch Process at path %s", path.c_str());
  for (size_t i = 0; i < arguments.size(); ++i) {
    LOG(logger, nelvo::kLogDebug, "Launch Process With Arg %d : %s", static_cast<int>(i),
        arguments[i].c_str());
  }
  LOG(logger, nelvo::kLogInfo, "Launch Process With Task ");

  platform::SpawnRequest request;
  // A relative path names a file in the working folder, never one on PATH.
  request.program = path.find('/') == std::string::npos ? "./" + path : path;
  // The program sees the path as the caller gave it: "tool" is started from "./tool" but gets
  // "tool" as its argv[0].
  request.argv.push_back(path);
  request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
  request.user = std::move(user);
  int error = 0;
  std::optional<pid_t> pid = platform::StartProcess(request, &error);
  // Released before the window search and the wait, either of which can take long. A plain launch
  // passes no section, and then this does nothing.
  section.reset();
  exitStatus = 0;
  if (!pid) {
    LOG(logger, nelvo::kLogError, "launchedTaskWithLaunchPath failed with exception : %s",
        strerror(error));
    errorCode = kLaunchStartFailed;
    return false;
  }
  // Holds up the caller even when waitForExit is false. It comes before any reaping, because an
  // ended child keeps its pid until it is reaped, so the search cannot meet an unrelated process.
  if (bringToFront)
    BringToFront(*pid, logger);
  if (!waitForExit) {
    // An ended child that nobody collects stays a zombie. Its status is not passed on: exitStatus
    // keeps the 0 set above.
    platform::ReapInBackground(*pid);
    return true;
  }
  std::optional<platform::ProcessExit> exit =
      stop != nullptr ? platform::WaitForProcess(*pid, *stop, kStopGrace)
                      : platform::WaitForProcess(*pid);
  if (!exit) {
    LOG(logger, nelvo::kLogError,
        "launchedTaskWithLaunchPath. Exception while fetching terminationStatus");
    errorCode = kLaunchWaitFailed;
    return false;
  }
  // Both kinds of end share one number: an exit with code 9 and a death by SIGKILL (9) look alike
  // to the caller. The result is true for either, since a non-zero status is not a failed launch.
  exitStatus = exit->exited ? exit->code : exit->signal;
  return true;
}

// The account a root process starts user programs as: the console user,
// read under the console-user section (which the caller holds on to).
struct ConsoleLaunch {
  std::unique_ptr<SwitchToLoginUserCriticalSection> section;
  std::optional<platform::UserAccount> user;
};

ConsoleLaunch ForConsoleUser() {
  ConsoleLaunch launch;
  // Created first because the account is read through it. When there is no console user the
  // account is empty, and both callers check for that before they start anything.
  launch.section = std::make_unique<SwitchToLoginUserCriticalSection>();
  launch.user = launch.section->consoleUser();
  return launch;
}

std::string LastComponent(const std::string& path) {
  std::string name;
  NelvoUtils::FileUtils::GetLastPathComponent(path, name);
  return name;
}

// An application: a process running <X>.app/Contents/MacOS/<file> whose
// bundle has an information list.
struct ApplicationInfo {
  std::optional<std::string> executable;  // <X>.app/Contents/MacOS/<CFBundleExecutable>
  std::string bundleName;                 // CFBundleName, or empty
};

// Empty unless the executable lies in a bundle whose Info.plist reads as a dictionary. A bundle
// whose main executable cannot be resolved still gives a record, with `executable` unset, so
// callers must test that field separately.
std::optional<ApplicationInfo> ApplicationOf(const std::string& executablePath) {
  std::optional<std::string> bundle = platform::BundleOfExecutable(executablePath);
  if (!bundle)
    return std::nullopt;
  std::optional<platform::PropertyListValue> info =
      platform::ReadPropertyListFile(*bundle + "/Contents/Info.plist");
  if (!info || info->kind != platform::PropertyListValue::Kind::kDictionary)
    return std::nullopt;
  ApplicationInfo application;
  std::string executable;
  if (NelvoUtils::FileUtils::GetBundleExecutablePath(*bundle, executable))
    application.executable = std::move(executable);
  application.bundleName = info->StringFor("CFBundleName").value_or("");
  return application;
}

}  // namespace

bool LaunchProcess(const std::string& path, const std::vector<std::string>& arguments,
                   int64_t& errorCode, bool waitForExit, int64_t& exitStatus, bool bringToFront,
                   nelvo::Logger* logger, const platform::ChildStop* stop) {
  // With neither an account nor a section, the child runs under this process's own account.
  return Launch(path, arguments, errorCode, waitForExit, exitStatus, bringToFront, logger,
                std::nullopt, nullptr, stop);
}

bool LaunchProcessDeElevated(const std::string& path, const std::vector<std::string>& arguments,
                             int64_t& errorCode, bool waitForExit, int64_t& exitStatus,
                             bool bringToFront, nelvo::Logger* logger) {
  LOG(logger, nelvo::kLogInfo, "Launching process in de elevated mode %s", path.c_str());
  ConsoleLaunch console = ForConsoleUser();
  if (!console.user)
    return false;
  std::optional<platform::UserAccount> runAs;
  // Switching the child to another account takes root, so runAs is filled only then and otherwise
  // stays empty.
  if (geteuid() == 0)
    runAs = console.user;
  else if (geteuid() != console.user->uid)
    LOG(logger, nelvo::kLogWarn, "Can not change the effective user ID of process.");
  // The section moves into Launch, which decides when to let it go; `console` must not be used for
  // it afterwards.
  bool launched = Launch(path, arguments, errorCode, waitForExit, exitStatus, bringToFront, logger,
                         std::move(runAs), std::move(console.section));
  if (!launched)
    LOG(logger, nelvo::kLogError, "Launching the Process failed.");
  return launched;
}

bool LaunchAppWithOpen(const std::string& application, const std::vector<std::string>& arguments,
                       nelvo::Logger* logger) {
  std::string bundle = application;
  // A bare name is completed: "Foo" and "Foo.app" both become Foo.app in the applications folder.
  // A name with a slash in it is used as it stands.
  if (application.find('/') == std::string::npos) {
    std::optional<std::string> applications = platform::StandardFolder(
        platform::StandardDirectory::kApplications, platform::FolderDomain::kLocal);
    bundle = applications.value_or("") + "/" + application;
    if (!bundle.ends_with(".app"))
      bundle += ".app";
  }
  std::string executable;
  const bool found = NelvoUtils::FileUtils::GetBundleExecutablePath(bundle, executable);
  LOG(logger, nelvo::kLogDebug, "Launching App using command -  %s ",
      found ? executable.c_str() : bundle.c_str());
  for (const std::string& argument : arguments)
    LOG(logger, nelvo::kLogDebug, " %s", argument.c_str());
  if (!found) {
    LOG(logger, nelvo::kLogWarn, "No application to launch at %s", bundle.c_str());
    // A missing bundle, a missing console user and a failed start all return true; only the log
    // tells them apart.
    return true;
  }

  platform::SpawnRequest request;
  request.argv.push_back(executable);
  request.argv.insert(request.argv.end(), arguments.begin(), arguments.end());
  // The request holds just the descriptor's number, so devNull has to stay open until the process
  // has been started.
  platform::UniqueFd devNull(open("/dev/null", O_WRONLY | O_CLOEXEC));
  request.stdoutFd = devNull.get();
  request.discardStderr = true;
  // Declared outside the root branch so that the section it may receive is still held when
  // StartProcess runs.
  ConsoleLaunch console;
  if (geteuid() == 0) {
    console = ForConsoleUser();
    if (!console.user) {
      LOG(logger, nelvo::kLogWarn, "No console user to launch %s for", executable.c_str());
      return true;
    }
    request.user = console.user;
  }
  int error = 0;
  std::optional<pid_t> pid = platform::StartProcess(request, &error);
  if (pid)
    platform::ReapInBackground(*pid);
  else
    LOG(logger, nelvo::kLogWarn, "Cannot launch %s: %s", executable.c_str(), strerror(error));
  return true;
}

void GetRunningProcesses(std::vector<RunningProcessInfo>& processes) {
  processes.clear();
  // An unreadable table leaves the list empty, with no other sign of the failure.
  std::optional<std::vector<platform::ProcessRecord>> table = platform::ReadProcessTable();
  if (!table)
    return;
  for (const platform::ProcessRecord& record : *table) {
    std::string path = platform::ExecutablePathOfProcess(record.pid).value_or("");
    if (std::optional<ApplicationInfo> application = ApplicationOf(path)) {
      // A bundle that names no usable executable is left out of the list altogether.
      if (!application->executable)
        continue;
      // The entry shows the bundle's main executable, which need not be the file that runs: a
      // process on X.app/Contents/MacOS/helper is listed as "main" when CFBundleExecutable is
      // "main".
      std::string name = LastComponent(*application->executable);
      std::string bundleName = application->bundleName.empty() ? name : application->bundleName;
      processes.push_back({record.pid, name, std::move(bundleName), *application->executable});
      continue;
    }
    // The kernel's short name is cut and can be changed by the process: the
    // executable's own name counts whenever it can be read.
    std::string name = path.empty() ? record.shortName : LastComponent(path);
    processes.push_back({record.pid, name, name, std::move(path)});
  }
}

int64_t KillProcessesByName(const std::string& name, const std::string& pathPrefix,
                            bool matchByPath, std::optional<uid_t> userFilter) {
  // Every path begins with an empty prefix, so a match by path without one is refused before
  // anything is killed.
  if (matchByPath && pathPrefix.empty())
    return 0;
  std::optional<std::vector<platform::ProcessRecord>> table = platform::ReadProcessTable();
  // An empty table counts as a failed read, since this process at least would be in a complete
  // one.
  if (!table || table->empty())
    return -1;
  int64_t matched = 0;
  bool failed = false;
  for (const platform::ProcessRecord& record : *table) {
    if (record.pid == getpid())
      continue;
    std::string path;
    // A process whose executable cannot be read is passed over and not counted, even if its short
    // name would match.
    if (!GetExecutablePathForPID(record.pid, path))
      continue;
    if (!matchByPath) {
      std::string fileName = LastComponent(path);
      std::string bundleExecutable;
      // An application can match by its running file or by its bundle's main executable: a process
      // on "helper" in a bundle naming "main" answers to both. In the second case path changes
      // too, so the prefix test below sees the main executable.
      if (fileName != name && GetBundleExecutableForPID(record.pid, bundleExecutable)) {
        path = bundleExecutable;
        fileName = LastComponent(path);
      }
      if (fileName != name)
        continue;
    }
    // Without a user filter, a non-empty prefix also narrows a match by name, and both must hold.
    // It is compared character by character: "/opt/ab" also matches "/opt/abc/x", while "/opt/ab/"
    // does not.
    if (userFilter) {
      if (record.effectiveUid != *userFilter)
        continue;
    } else if (!pathPrefix.empty() && path.compare(0, pathPrefix.size(), pathPrefix) != 0) {
      continue;
    }
    ++matched;
    // A failed kill does not stop the loop. With three matches and one refusal, the other two are
    // still killed and the result is -1, not 3.
    if (kill(record.pid, SIGKILL) != 0)
      failed = true;
  }
  return failed ? -1 : matched;
}

bool GetExecutablePathForPID(int64_t pid, std::string& path) {
  path.clear();
  // Checked before the cast to the narrower pid_t, which could turn 4294967297 into 1.
  if (pid <= 0 || pid > INT32_MAX)
    return false;
  std::optional<std::string> executable =
      platform::ExecutablePathOfProcess(static_cast<pid_t>(pid));
  if (!executable)
    return false;
  path = std::move(*executable);
  return true;
}

bool GetBundleExecutableForPID(int64_t pid, std::string& path) {
  // Read into a local, so on failure the caller's path keeps its old value, unlike in
  // GetExecutablePathForPID, which empties it first.
  std::string executable;
  if (!GetExecutablePathForPID(pid, executable))
    return false;
  std::optional<ApplicationInfo> application = ApplicationOf(executable);
  if (!application || !application->executable)
    return false;
  path = *application->executable;
  return true;
}

}  // namespace ProcessUtils
