#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nelvo {
class Logger;
}
namespace platform {
class ChildStop;
}

// One entry of the process list.
struct RunningProcessInfo {
  int64_t pid = 0;
  // The executable's file name.
  std::string processName;
  // An application's CFBundleName; otherwise (and when it has none) the process name.
  std::string bundleName;
  // Empty when it cannot be read.
  std::string executablePath;
};

// Starting, listing and ending processes. Programs are started from an argv
// array (never through a shell) and get no descriptor beyond the standard
// three. Nothing throws; failures are logged under "ProcessUtils".
namespace ProcessUtils {

// Codes written to LaunchProcess's error code, only on failure.
enum LaunchErrorCode : int64_t {
  kLaunchEmptyPath = 1,
  kLaunchMissingExecutable = 2,
  kLaunchNoTask = 3,
  kLaunchStartFailed = 4,
  kLaunchWaitFailed = 5,
};

// Starts the executable with the arguments. The exit status stays untouched
// when the path is empty or missing, becomes 0 once a start is attempted, and
// the termination status (the exit code, or the signal that ended it) after a
// wait. With `bringToFront`, a window of the process is searched for up to 5
// seconds, or until the process ends, and raised; not finding one leaves the
// launch successful. With `stop`, a wait ends once the stop is requested:
// the program is asked to end and, still running 10 s later, killed; its
// termination status is then the signal that ended it.
bool LaunchProcess(const std::string& path, const std::vector<std::string>& arguments,
                   int64_t& errorCode, bool waitForExit, int64_t& exitStatus, bool bringToFront,
                   nelvo::Logger* logger, const platform::ChildStop* stop = nullptr);

// The same, the program running as the console user: a root process drops
// the child's groups and real, effective and saved ids to that user (its own
// ids never change). False, with nothing started, without a console user. The
// console-user guard is held until the program has started, not through the
// wait. A plain process starts the program as itself (with a warning when the
// console user is someone else).
bool LaunchProcessDeElevated(const std::string& path, const std::vector<std::string>& arguments,
                             int64_t& errorCode, bool waitForExit, int64_t& exitStatus,
                             bool bringToFront, nelvo::Logger* logger);

// Starts an application bundle (a path, or the name of one in the
// applications folder) by its Contents/MacOS/<CFBundleExecutable>, with the
// arguments, without waiting; its output goes to /dev/null. From a root
// process it runs as the console user. Always true.
bool LaunchAppWithOpen(const std::string& application, const std::vector<std::string>& arguments,
                       nelvo::Logger* logger);

// Clears the list and fills it with every running process that can be
// described, in process-id order.
void GetRunningProcesses(std::vector<RunningProcessInfo>& processes);

// Kills (SIGKILL) every process whose executable's file name is `name` (or,
// with `matchByPath`, whose executable path begins with `pathPrefix`). With a
// user filter only processes of that effective user are killed, and the path
// prefix is not tested. This process is never killed. -1 when the process
// table cannot be read or a kill fails, else the number of processes matched.
int64_t KillProcessesByName(const std::string& name, const std::string& pathPrefix,
                            bool matchByPath, std::optional<uid_t> userFilter = std::nullopt);

// The executable the kernel recorded for the process; the path is emptied first.
bool GetExecutablePathForPID(int64_t pid, std::string& path);

// For an application (a process running <X>.app/Contents/MacOS/<file>): the
// path of the bundle's CFBundleExecutable.
bool GetBundleExecutableForPID(int64_t pid, std::string& path);

}  // namespace ProcessUtils
