#include "platform/spawn.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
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

// The groups of the account, looked up before forking (the lookup is not
// async-signal-safe).
std::optional<std::vector<gid_t>> GroupsOf(const UserAccount& user) {
  std::vector<gid_t> groups(32);
  for (int attempt = 0; attempt < 8; ++attempt) {
    int count = static_cast<int>(groups.size());
    if (getgrouplist(user.name.c_str(), user.gid, groups.data(), &count) >= 0) {
      groups.resize(static_cast<size_t>(count));
      return groups;
    }
    if (count <= static_cast<int>(groups.size()))
      count = static_cast<int>(groups.size()) * 2;
    groups.resize(static_cast<size_t>(count));
  }
  return std::nullopt;
}

// In the forked child: tells the parent why the program did not start, ends.
[[noreturn]] void ChildFailed(int reportFd, int error) {
  while (write(reportFd, &error, sizeof error) < 0 && errno == EINTR) {
  }
  _exit(127);
}

// Puts `fd` at `target` in the forked child, kept across exec.
bool PlaceFd(int fd, int target) {
  if (fd == target)
    return fcntl(fd, F_SETFD, 0) == 0;
  return dup2(fd, target) == target;
}

// posix_spawn cannot change ids, so the account's launch forks. Everything
// the child needs (argv, environment, groups, /dev/null) is prepared here, and
// the child makes only async-signal-safe calls. The ids are set with raw
// system calls: in the one-thread child they need none of the C library's
// all-threads machinery. The child reports a failure (dropping the ids or
// exec) through a close-on-exec pipe, which closes unread when exec succeeds.
std::optional<pid_t> StartAsUser(const SpawnRequest& request, const std::string& program,
                                 char* const* argv, char* const* envp, int* error) {
  const UserAccount& user = *request.user;
  std::optional<std::vector<gid_t>> groups = GroupsOf(user);
  UniqueFd devNull(open("/dev/null", O_RDWR | O_CLOEXEC));
  int report[2];
  if (!groups || !devNull.valid() || pipe2(report, O_CLOEXEC) != 0) {
    if (error)
      *error = errno ? errno : EINVAL;
    return std::nullopt;
  }
  UniqueFd reportRead(report[0]);
  UniqueFd reportWrite(report[1]);
  const int stdinFd = request.stdinFd >= 0 ? request.stdinFd : devNull.get();
  const int stdoutFd = request.stdoutFd;
  const int stderrFd =
      request.stderrFd >= 0 ? request.stderrFd : (request.discardStderr ? devNull.get() : -1);
  const char* workingDirectory =
      request.workingDirectory.empty() ? nullptr : request.workingDirectory.c_str();

  // No handler of this process may run in the child before exec.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = fork();
  if (pid == 0) {
    const int fd = reportWrite.get();
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction action {};
      if (sigaction(sig, nullptr, &action) != 0)
        continue;
      const bool handled = action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
      if (handled || sig == SIGPIPE || sig == SIGTERM || sig == SIGINT) {
        action = {};
        action.sa_handler = SIG_DFL;
        sigaction(sig, &action, nullptr);
      }
    }
    if (!PlaceFd(stdinFd, STDIN_FILENO) || (stdoutFd >= 0 && !PlaceFd(stdoutFd, STDOUT_FILENO)) ||
        (stderrFd >= 0 && !PlaceFd(stderrFd, STDERR_FILENO))) {
      ChildFailed(fd, errno);
    }
    if (workingDirectory && chdir(workingDirectory) != 0)
      ChildFailed(fd, errno);
    // Every other descriptor closes at exec, the report pipe with them.
    if (syscall(SYS_close_range, STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
      ChildFailed(fd, errno);
    if (syscall(SYS_setgroups, groups->size(), groups->data()) != 0 ||
        syscall(SYS_setresgid, user.gid, user.gid, user.gid) != 0 ||
        syscall(SYS_setresuid, user.uid, user.uid, user.uid) != 0) {
      ChildFailed(fd, errno);
    }
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (syscall(SYS_getresuid, &ruid, &euid, &suid) != 0 ||
        syscall(SYS_getresgid, &rgid, &egid, &sgid) != 0 || ruid != user.uid || euid != user.uid ||
        suid != user.uid || rgid != user.gid || egid != user.gid || sgid != user.gid) {
      ChildFailed(fd, EPERM);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(program.c_str(), argv, envp);
    ChildFailed(fd, errno);
  }
  const int forkError = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  reportWrite.reset();
  if (pid < 0) {
    if (error)
      *error = forkError;
    return std::nullopt;
  }
  int childError = 0;
  ssize_t n;
  do {
    n = read(reportRead.get(), &childError, sizeof childError);
  } while (n < 0 && errno == EINTR);
  if (n == 0)
    return pid;
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  if (error)
    *error = n == sizeof childError ? childError : EIO;
  return std::nullopt;
}

ProcessExit ExitOf(int status) {
  ProcessExit exit;
  if (WIFEXITED(status)) {
    exit.exited = true;
    exit.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit.signal = WTERMSIG(status);
  }
  return exit;
}

// Milliseconds left until `deadline` for poll (-1 without one), at least 0.
int PollTimeout(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  if (!deadline)
    return -1;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
}

// Waits for the child until `deadline`, then kills it by its pid and reaps
// it. The pid cannot have been reused: it is ours until waited for.
std::optional<ProcessExit> WaitUntil(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid)
      return ExitOf(status);
    if (done < 0 && errno != EINTR)
      return std::nullopt;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline)
      break;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  kill(pid, SIGKILL);
  std::optional<ProcessExit> exit = WaitForProcess(pid);
  if (exit)
    exit->killedAtLimit = true;
  return exit;
}

}  // namespace

std::vector<std::string> EnvironmentForUser(const UserAccount& user) {
  std::vector<std::string> environment = {
      "HOME=" + user.home,
      "USER=" + user.name,
      "LOGNAME=" + user.name,
      "XDG_RUNTIME_DIR=/run/user/" + std::to_string(user.uid),
      "PATH=/usr/local/bin:/usr/bin:/bin",
  };
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    const std::string_view name = text.substr(0, text.find('='));
    if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "LANG" || name == "LANGUAGE" ||
        name.starts_with("LC_")) {
      environment.emplace_back(text);
    }
  }
  // The X display's cookie: this process's file only when it is the user's own
  // (anything else would hand the user a file of root's choosing, or none that
  // opens the display), else the user's own ~/.Xauthority.
  std::string authority = user.home + "/.Xauthority";
  if (const char* given = std::getenv("XAUTHORITY"); given && *given) {
    struct stat st {};
    if (lstat(given, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == user.uid)
      authority = given;
  }
  environment.push_back("XAUTHORITY=" + authority);
  return environment;
}

std::optional<pid_t> StartProcess(const SpawnRequest& request, int* error) {
  if (error)
    *error = 0;
  if (request.argv.empty()) {
    if (error)
      *error = EINVAL;
    return std::nullopt;
  }
  const std::string& program = request.program.empty() ? request.argv[0] : request.program;
  if (program.find('/') == std::string::npos) {
    if (error)
      *error = ENOENT;
    return std::nullopt;
  }
  std::vector<char*> argv = PointersTo(request.argv);
  std::vector<std::string> userEnvironment;
  if (request.user && !request.environment)
    userEnvironment = EnvironmentForUser(*request.user);
  std::vector<char*> envp;
  if (request.environment)
    envp = PointersTo(*request.environment);
  else if (request.user)
    envp = PointersTo(userEnvironment);
  if (request.user)
    return StartAsUser(request, program, argv.data(), envp.data(), error);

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
  if (rc != 0) {
    if (error)
      *error = rc;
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
  return ExitOf(status);
}

ChildStop::ChildStop() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ChildStop::~ChildStop() {
  if (fd_ >= 0)
    close(fd_);
}

void ChildStop::request() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t wrote = write(fd_, &one, sizeof one);
}

bool ChildStop::requested() const {
  struct pollfd ready = {fd_, POLLIN, 0};
  return poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0;
}

std::optional<ProcessExit> WaitForProcess(pid_t pid, const ChildStop& stop, Timing::Nominal grace) {
  // The child's descriptor becomes readable when it ends; it stays ours (a
  // zombie) until reaped below, so the id cannot meanwhile name another.
  UniqueFd child(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!child.valid())
    return WaitForProcess(pid);
  struct pollfd waits[2] = {{child.get(), POLLIN, 0}, {stop.descriptor(), POLLIN, 0}};
  for (;;) {
    const int ready = poll(waits, 2, -1);
    if (ready < 0 && errno != EINTR)
      return WaitForProcess(pid);
    if (waits[0].revents != 0)
      return WaitForProcess(pid);
    if (waits[1].revents != 0)
      break;
  }
  kill(pid, SIGTERM);
  const auto deadline = Timing::Deadline(grace);
  struct pollfd ended = {child.get(), POLLIN, 0};
  while (poll(&ended, 1, PollTimeout(deadline)) < 0 && errno == EINTR) {
  }
  if (ended.revents != 0)
    return WaitForProcess(pid);
  return WaitUntil(pid, deadline);
}

void ReapInBackground(pid_t pid) {
  // The waiter holds nothing but the id, so it may outlive any caller.
  std::thread([pid] { WaitForProcess(pid); }).detach();
}

std::optional<ProcessExit> RunProcessCapturing(SpawnRequest request, std::string& out,
                                               std::string& err,
                                               std::optional<Timing::Nominal> limit) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (limit)
    deadline = Timing::Deadline(*limit);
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
    const int ready = poll(fds, 2, PollTimeout(deadline));
    if (ready < 0) {
      if (errno == EINTR)
        continue;
      break;
    }
    if (ready == 0) {
      if (deadline && std::chrono::steady_clock::now() >= *deadline)
        break;
      continue;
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
  if (deadline)
    return WaitUntil(*pid, *deadline);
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
