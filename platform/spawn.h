#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/console_user.h"
#include "platform/timing.h"

namespace platform {

// How a child process ended.
struct ProcessExit {
  bool exited = false;  // ended through exit(); otherwise killed by `signal`
  int code = -1;        // its exit status when it exited
  int signal = 0;
  // Killed because it was still running at the caller's time limit.
  bool killedAtLimit = false;
  bool Succeeded() const { return exited && code == 0; }
};

// What to start. The arguments reach the program exactly as given.
struct SpawnRequest {
  std::vector<std::string> argv;
  // The file executed, a path (it must hold a "/": there is no search and no
  // shell); argv[0] when empty.
  std::string program;
  // The child's environment; the parent's when absent.
  std::optional<std::vector<std::string>> environment;
  // Descriptors the child gets as its standard input (else /dev/null) and
  // standard output (else the parent's).
  int stdinFd = -1;
  int stdoutFd = -1;
  // A descriptor the child gets as its standard error (else the parent's).
  int stderrFd = -1;
  // Standard error goes to /dev/null instead of the parent's.
  bool discardStderr = false;
  // The child's working folder; the parent's when empty.
  std::string workingDirectory;
  // Runs the program as this account (only a root process can): the child
  // takes the account's groups and sets its real, effective and saved group
  // and user ids to the account's before it executes the program, and gets
  // EnvironmentForUser unless `environment` is given. The caller's own ids
  // never change.
  std::optional<UserAccount> user;
};

// The environment of a program started for `user` by a root process: HOME,
// USER, LOGNAME and XDG_RUNTIME_DIR of the account, a fixed PATH, and only the
// display and language settings of this process (nothing else of the
// elevated environment reaches the user's program). XAUTHORITY is this
// process's only when it names a regular file (not a link) owned by `user`;
// otherwise it names the user's own ~/.Xauthority.
std::vector<std::string> EnvironmentForUser(const UserAccount& user);

// Starts the program, spawned and exec'd in one step (nothing runs in a copy of
// this process; for another user, whose ids posix_spawn cannot set, the forked
// copy makes only async-signal-safe calls before exec), with its signal mask
// cleared, SIGPIPE, SIGTERM and SIGINT at their defaults and every descriptor
// above standard error closed. None when it could not be started (the program
// is missing or cannot be executed, or the ids could not be dropped); `error`
// (when given) then receives the errno.
std::optional<pid_t> StartProcess(const SpawnRequest& request, int* error = nullptr);

// Waits for a child started by StartProcess. None when it cannot be waited for.
std::optional<ProcessExit> WaitForProcess(pid_t pid);

// A request, made once from any thread, that the children a caller waits for
// end: the run that started them is ending.
class ChildStop {
 public:
  ChildStop();
  ~ChildStop();
  ChildStop(const ChildStop&) = delete;
  ChildStop& operator=(const ChildStop&) = delete;

  void request();
  bool requested() const;
  // Readable once requested.
  int descriptor() const { return fd_; }

 private:
  int fd_ = -1;
};

// WaitForProcess, until `stop` is requested: then the child is asked to end
// (SIGTERM) and, still running `grace` later, killed (SIGKILL, the exit's
// `killedAtLimit`). Either way it is reaped before this returns.
std::optional<ProcessExit> WaitForProcess(pid_t pid, const ChildStop& stop, Timing::Nominal grace);

// Hands a started child to a background waiter that reaps it when it ends, so
// it never lingers as a zombie while nobody waits for it.
void ReapInBackground(pid_t pid);

// Starts the program with its standard output and standard error on pipes,
// reads both to their ends together (so neither pipe can fill up and stall the
// child) and waits until it ends. The request's own output descriptors are not
// used. None when it could not be started or waited for; `out` and `err` then
// hold what was read.
// With `limit`, a program still running that long (nominal) after its start
// is killed by its pid and reaped, and its exit says `killedAtLimit`; what it
// wrote until then stays in `out` and `err`.
std::optional<ProcessExit> RunProcessCapturing(SpawnRequest request, std::string& out,
                                               std::string& err,
                                               std::optional<Timing::Nominal> limit = {});

// Starts the program and waits until it ends. With `output` set, its standard
// output is read to the end (before waiting, so a full pipe never stalls it)
// and replaces the text.
std::optional<ProcessExit> RunProcess(const std::vector<std::string>& argv,
                                      std::string* output = nullptr);

}  // namespace platform
