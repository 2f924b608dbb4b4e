#include "platform/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "platform/file_io.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace platform {
namespace {

std::vector<char*> PointersTo(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const std::string& text : texts)
    pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

std::optional<pid_t> StartProcess(const SpawnRequest& request) {
  if (request.argv.empty())
    return std::nullopt;
  const std::string& program = request.program.empty() ? request.argv[0] : request.program;
  if (program.find('/') == std::string::npos)
    return std::nullopt;
  std::vector<char*> argv = PointersTo(request.argv);
  std::vector<char*> envp;
  if (request.environment)
    envp = PointersTo(*request.environment);

  // A program that cannot be executed is reported here, not as an exit status.
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  if (request.stdinFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, request.stdinFd, STDIN_FILENO);
  else
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (request.stdoutFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, request.stdoutFd, STDOUT_FILENO);
  if (request.stderrFd >= 0)
    posix_spawn_file_actions_adddup2(&actions, request.stderrFd, STDERR_FILENO);
  else if (request.discardStderr)
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (!request.workingDirectory.empty())
    posix_spawn_file_actions_addchdir_np(&actions, request.workingDirectory.c_str());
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

  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(),
                       request.environment ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0)
    return std::nullopt;
  return pid;
}

std::optional<ProcessExit> WaitForProcess(pid_t pid) {
  int status = 0;
  pid_t done;
  do {
    done = waitpid(pid, &status, 0);
  } while (done < 0 && errno == EINTR);
  if (done != pid)
    return std::nullopt;
  ProcessExit exit;
  if (WIFEXITED(status)) {
    exit.exited = true;
    exit.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit.signal = WTERMSIG(status);
  }
  return exit;
}

void ReapInBackground(pid_t pid) {
  // The waiter holds nothing but the id, so it may outlive any caller.
  std::thread([pid] { WaitForProcess(pid); }).detach();
}

std::optional<ProcessExit> RunProcessCapturing(SpawnRequest request, std::string& out,
                                               std::string& err) {
  UniqueFd outRead, errRead;
  std::optional<pid_t> pid;
  {
    int outFds[2], errFds[2];
    if (pipe2(outFds, O_CLOEXEC) != 0)
      return std::nullopt;
    outRead.reset(outFds[0]);
    UniqueFd outWrite(outFds[1]);
    if (pipe2(errFds, O_CLOEXEC) != 0)
      return std::nullopt;
    errRead.reset(errFds[0]);
    UniqueFd errWrite(errFds[1]);
    request.stdoutFd = outWrite.get();
    request.stderrFd = errWrite.get();
    pid = StartProcess(request);
  }  // our write ends close here, so the reads below see the ends
  if (!pid)
    return std::nullopt;
  pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int openCount = 2;
  char buffer[4096];
  while (openCount > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      const ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;  // poll skips it from now on
        --openCount;
      }
    }
  }
  // Closing the read ends first means a child still writing gets SIGPIPE
  // instead of blocking the wait for ever.
  outRead.reset();
  errRead.reset();
  return WaitForProcess(*pid);
}

std::optional<ProcessExit> RunProcess(const std::vector<std::string>& argv, std::string* output) {
  SpawnRequest request;
  request.argv = argv;
  UniqueFd readEnd;
  std::optional<pid_t> pid;
  {
    UniqueFd writeEnd;
    if (output) {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0)
        return std::nullopt;
      readEnd.reset(fds[0]);
      writeEnd.reset(fds[1]);
      request.stdoutFd = writeEnd.get();
    }
    pid = StartProcess(request);
  }  // our copy of the write end closes here, so the read below sees the end
  if (!pid)
    return std::nullopt;
  if (output) {
    std::string text;
    ReadAll(readEnd.get(), text);
    *output = std::move(text);
  }
  return WaitForProcess(*pid);
}

}  // namespace platform
