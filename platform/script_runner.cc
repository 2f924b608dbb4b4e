#include "platform/script_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "platform/executable_path.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace platform {
namespace {

constexpr const char* kRunnerName = "vandry-script-runner";
// An answer larger than this is refused: the script's result is outside input.
constexpr size_t kMaxAnswerBytes = 64u << 20;

// Milliseconds left until `deadline` for poll, at least 0.
int PollTimeout(std::chrono::steady_clock::time_point deadline) {
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
}

// Spawns the runner with one end of a socket pair as its standard input and
// output; standard error goes to /dev/null and no other descriptor is passed.
pid_t SpawnRunner(const std::string& path, int socket) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_adddup2(&actions, socket, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, socket, STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  char* argv[] = {const_cast<char*>(kRunnerName), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return rc == 0 ? pid : -1;
}

// Ends the runner (whatever it is doing) and reaps it. The pid cannot have been
// reused: it is ours until waited for.
void EndRunner(pid_t pid) {
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

ScriptOutcome Stopped(ScriptOutcome::Kind kind, bool reachedCall) {
  ScriptOutcome outcome;
  outcome.kind = kind;
  outcome.reachedCall = reachedCall;
  return outcome;
}

}  // namespace

std::string DefaultScriptRunnerPath() {
  std::string executable = ExecutablePath();
  if (executable.empty())
    return {};
  return (std::filesystem::path(executable).parent_path() / kRunnerName).string();
}

ScriptOutcome RunScriptCallInRunner(const std::string& runnerPath, const ScriptCall& call,
                                    Timing::Nominal limit) {
  using Kind = ScriptOutcome::Kind;
  const auto deadline = Timing::Deadline(limit);
  int pair[2];
  if (runnerPath.empty() ||
      socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) {
    return Stopped(Kind::kContextNotCreated, false);
  }
  UniqueFd ours(pair[0]);
  UniqueFd theirs(pair[1]);
  // The runner's end must block: it reads and writes plainly.
  fcntl(theirs.get(), F_SETFL, fcntl(theirs.get(), F_GETFL) & ~O_NONBLOCK);
  pid_t pid = SpawnRunner(runnerPath, theirs.get());
  theirs.reset();
  if (pid < 0)
    return Stopped(Kind::kContextNotCreated, false);

  const std::string request = EncodeScriptCall(call);
  size_t sent = 0;
  std::string answer;
  bool reachedCall = false;
  bool malformed = false;
  for (;;) {
    pollfd entry{ours.get(), static_cast<short>(POLLIN | (sent < request.size() ? POLLOUT : 0)), 0};
    int timeout = PollTimeout(deadline);
    int ready = poll(&entry, 1, timeout);
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready < 0)
      break;
    if (ready == 0) {
      if (std::chrono::steady_clock::now() < deadline)
        continue;
      EndRunner(pid);
      return Stopped(Kind::kTimedOut, reachedCall);
    }
    if ((entry.revents & POLLOUT) && sent < request.size()) {
      ssize_t n = send(ours.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0)
        sent += static_cast<size_t>(n);
      else if (n < 0 && errno != EAGAIN && errno != EINTR)
        break;
      if (sent == request.size())
        shutdown(ours.get(), SHUT_WR);
    }
    if (entry.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[65536];
      ssize_t n = recv(ours.get(), buffer, sizeof buffer, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR))
        continue;
      if (n <= 0)
        break;  // the runner ended without its outcome
      answer.append(buffer, static_cast<size_t>(n));
      if (answer.size() > kMaxAnswerBytes)
        break;
      if (auto outcome = TakeScriptRecords(answer, reachedCall, malformed)) {
        EndRunner(pid);
        return *outcome;
      }
      if (malformed)
        break;
    }
  }
  EndRunner(pid);
  return Stopped(Kind::kRunnerFailed, reachedCall);
}

}  // namespace platform
