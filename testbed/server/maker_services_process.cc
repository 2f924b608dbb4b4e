/*
 * Forks and executes the server program, learns its port from a pipe on its standard output, and
 * later ends and reaps it. The constructor blocks until the first line is complete or the pipe
 * closes, so the port is settled when it returns.
 */
#include "testbed/server/maker_services_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "testbed/support/build_paths.h"

namespace testbed {

MakerServices::MakerServices(const std::string& scenario, const std::string& error_file) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) {
    close(out[0]);
    close(out[1]);
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Covers a parent that died before prctl took effect, for which no death signal would come.
    if (getppid() != parent)
      _exit(127);
    dup2(out[1], STDOUT_FILENO);
    const int err = open(error_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (err >= 0)
      dup2(err, STDERR_FILENO);
    execl(build_paths::kMakerServices, "maker-services", scenario.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  // Without this the read below would never see end of file if the child exits without printing a
  // line.
  close(out[1]);
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n')
    line_ += c;
  close(out[0]);
}

MakerServices::~MakerServices() {
  if (pid_ > 0)
    Terminate();
}

int MakerServices::port() const {
  return line_.empty() ? 0 : std::stoi(line_);
}

std::string MakerServices::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

int MakerServices::Terminate() {
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  // A child killed by SIGKILL, signal 9, gives 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace testbed
