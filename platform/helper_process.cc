/*
 * Runs a helper program to completion over one socket pair, feeding it input while collecting its
 * output. A single poll loop does both directions, so neither side can stall the other by filling
 * a buffer. Every way out of that loop leads to the same kill and reap, and the status set on the
 * way tells the caller how the exchange ended.
 */
#include "platform/helper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "platform/executable_path.h"
#include "platform/spawn.h"
#include "platform/unique_fd.h"

namespace platform {
namespace {

// Milliseconds left until `deadline` for poll, at least 0.
int PollTimeout(std::chrono::steady_clock::time_point deadline) {
  // Rounded up, so that a remainder of 0.4 ms waits 1 ms instead of spinning on a zero timeout.
  // Longer waits are cut to a minute: with 90 s left, poll gets 60000 and the caller's loop then
  // polls again.
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
}

// Spawns the program with one end of a socket pair as its standard input and
// output.
pid_t Spawn(const std::string& path, int socket) {
  SpawnRequest request;
  request.argv = {std::filesystem::path(path).filename().string()};
  request.program = path;
  request.stdinFd = socket;
  request.stdoutFd = socket;
  request.discardStderr = true;
  return StartProcess(request).value_or(-1);
}

// Ends the program (whatever it is doing) and reaps it. The pid cannot have
// been reused: it is ours until waited for.
void End(pid_t pid) {
  kill(pid, SIGKILL);
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::string HelperBesideExecutable(const std::string& name) {
  std::string executable = ExecutablePath();
  if (executable.empty())
    return {};
  return (std::filesystem::path(executable).parent_path() / name).string();
}

HelperRun RunHelperProcess(const std::string& path, const std::string& input, Timing::Nominal limit,
                           size_t maxOutput) {
  using Status = HelperRun::Status;
  // The status starts as kNotStarted, which is what the early returns below report.
  HelperRun run;
  const auto deadline = Timing::Deadline(limit);
  int pair[2];
  if (path.empty() || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair)) {
    return run;
  }
  UniqueFd ours(pair[0]);
  UniqueFd theirs(pair[1]);
  // The program's end blocks: it reads and writes plainly.
  fcntl(theirs.get(), F_SETFL, fcntl(theirs.get(), F_GETFL) & ~O_NONBLOCK);
  pid_t pid = Spawn(path, theirs.get());
  // Our copy of the program's end must be closed, or recv would not report end of file when the
  // program closes its own.
  theirs.reset();
  if (pid < 0)
    return run;

  size_t sent = 0;
  // The loop shuts down the sending side only after a send, so empty input needs it done here for
  // the program to see end of file.
  if (input.empty())
    shutdown(ours.get(), SHUT_WR);
  run.status = Status::kFailed;
  for (;;) {
    const bool sending = sent < input.size();
    pollfd entry{ours.get(), static_cast<short>(POLLIN | (sending ? POLLOUT : 0)), 0};
    int ready = poll(&entry, 1, PollTimeout(deadline));
    if (ready < 0 && errno == EINTR)
      continue;
    if (ready < 0)
      break;
    if (ready == 0) {
      // An empty poll may just mean the one-minute cap was reached, so the clock decides.
      if (std::chrono::steady_clock::now() < deadline)
        continue;
      run.status = Status::kTimedOut;
      break;
    }
    if (sending && (entry.revents & POLLOUT)) {
      ssize_t n = send(ours.get(), input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n > 0)
        sent += static_cast<size_t>(n);
      else if (n < 0 && errno != EAGAIN && errno != EINTR)
        break;
      if (sent == input.size())
        shutdown(ours.get(), SHUT_WR);
    }
    if (entry.revents & (POLLIN | POLLHUP | POLLERR)) {
      char buffer[65536];
      ssize_t n = recv(ours.get(), buffer, sizeof buffer, 0);
      if (n < 0 && (errno == EAGAIN || errno == EINTR))
        continue;
      if (n < 0)
        break;
      if (n == 0) {
        run.status = Status::kFinished;
        break;
      }
      run.output.append(buffer, static_cast<size_t>(n));
      // The output may exceed maxOutput by up to one buffer here, and what was collected is kept
      // with kFailed.
      if (run.output.size() > maxOutput)
        break;
    }
  }
  // The exit status is not looked at: a program that closed its output counts as finished whatever
  // it would have returned.
  End(pid);
  return run;
}

}  // namespace platform
