#include "platform/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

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
  if (request.discardStderr)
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
