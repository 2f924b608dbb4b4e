#include "platform/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Runs in the forked child: only async-signal-safe calls from here on.
[[noreturn]] void ExecChild(char* const* argv, char* const* envp, int stdoutFd, int nullFd,
                            int errorFd) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, nullptr);

  // Every descriptor goes above 2 first, so moving one never clobbers another.
  if (dup2(nullFd, 0) < 0 || (stdoutFd >= 0 && dup2(stdoutFd, 1) < 0)) {
    int error = errno;
    (void)!write(errorFd, &error, sizeof error);
    _exit(127);
  }
  // The error pipe is close-on-exec, so it is kept open until exec.
  close_range(3, errorFd > 3 ? errorFd - 1 : 2, 0);
  close_range(errorFd + 1, ~0U, 0);
  execve(argv[0], argv, envp);
  int error = errno;
  (void)!write(errorFd, &error, sizeof error);
  _exit(127);
}

}  // namespace

std::optional<pid_t> StartProcess(const SpawnRequest& request) {
  if (request.argv.empty() || request.argv[0].find('/') == std::string::npos)
    return std::nullopt;
  std::vector<char*> argv = PointersTo(request.argv);
  std::vector<char*> envp;
  if (request.environment)
    envp = PointersTo(*request.environment);

  UniqueFd nullFd(open("/dev/null", O_RDONLY | O_CLOEXEC));
  int errorPipe[2];
  if (!nullFd.valid() || pipe2(errorPipe, O_CLOEXEC) != 0)
    return std::nullopt;
  UniqueFd errorRead(errorPipe[0]);
  UniqueFd errorWrite(errorPipe[1]);
  // The child's copies must lie above standard error (see ExecChild).
  UniqueFd childNull(fcntl(nullFd.get(), F_DUPFD_CLOEXEC, 3));
  UniqueFd childOut(request.stdoutFd >= 0 ? fcntl(request.stdoutFd, F_DUPFD_CLOEXEC, 3) : -1);
  if (!childNull.valid() || (request.stdoutFd >= 0 && !childOut.valid()))
    return std::nullopt;

  pid_t pid = fork();
  if (pid < 0)
    return std::nullopt;
  if (pid == 0) {
    ExecChild(argv.data(), request.environment ? envp.data() : environ, childOut.get(),
              childNull.get(), errorWrite.get());
  }
  errorWrite.reset();
  int childError = 0;
  ssize_t got;
  do {
    got = read(errorRead.get(), &childError, sizeof childError);
  } while (got < 0 && errno == EINTR);
  if (got > 0) {
    // exec failed: collect the child so it leaves no zombie.
    WaitForProcess(pid);
    return std::nullopt;
  }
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
  SpawnRequest request{argv, std::nullopt, -1};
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
    char buffer[8192];
    for (;;) {
      ssize_t got = read(readEnd.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0)
        break;
      text.append(buffer, static_cast<size_t>(got));
    }
    *output = std::move(text);
  }
  return WaitForProcess(*pid);
}

}  // namespace platform
