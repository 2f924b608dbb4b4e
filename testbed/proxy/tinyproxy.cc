#include "testbed/proxy/tinyproxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testbed {
namespace {

// tinyproxy cannot report a port it chose itself, so the test asks the system for a free one
// and retries should another test take it before tinyproxy binds it.
int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  const bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
                  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  if (fd >= 0)
    close(fd);
  if (!ok)
    throw std::runtime_error("no free loopback port");
  return ntohs(address.sin_port);
}

std::string ReadText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

Tinyproxy::Tinyproxy(std::string folder, std::string user, std::string password)
    : folder_(std::move(folder)), user_(std::move(user)), password_(std::move(password)) {}

Tinyproxy::~Tinyproxy() {
  Stop();
}

void Tinyproxy::Start() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (TryStart(FreeLoopbackPort()))
      return;
  }
  throw std::runtime_error("tinyproxy did not start:\n" + ReadText(log_file()));
}

bool Tinyproxy::TryStart(int port) {
  const std::string config = folder_ + "/tinyproxy.conf";
  {
    std::ofstream out(config, std::ios::trunc);
    out << "Port " << port << "\n"
        << "Listen 127.0.0.1\n"
        << "Timeout 30\n"
        << "LogFile \"" << log_file() << "\"\n"
        << "PidFile \"" << folder_ << "/tinyproxy.pid\"\n"
        << "LogLevel Info\n"
        << "MaxClients 20\n"
        << "Allow 127.0.0.1\n";
    if (!user_.empty())
      out << "BasicAuth " << user_ << " " << password_ << "\n";
    if (!out)
      throw std::runtime_error("cannot write " + config);
  }
  std::remove(log_file().c_str());
  const std::string output = folder_ + "/tinyproxy.out";
  const pid_t parent = getpid();
  const pid_t child = fork();
  if (child < 0)
    throw std::runtime_error("fork failed");
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent)
      _exit(127);
    const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      dup2(fd, STDOUT_FILENO);
      dup2(fd, STDERR_FILENO);
    }
    execlp("tinyproxy", "tinyproxy", "-d", "-c", config.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  pid_ = child;
  // Waits for the line tinyproxy logs once it listens. This waits for another program to start,
  // which scaled test time does not speed up, so the limit is in real time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ReadText(log_file()).find("Accepting connections") != std::string::npos) {
      port_ = port;
      return true;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      if (ReadText(output).find("Could not create listening sockets") != std::string::npos)
        return false;
      throw std::runtime_error("tinyproxy exited:\n" + ReadText(output) + ReadText(log_file()));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  Stop();
  throw std::runtime_error("tinyproxy did not come up:\n" + ReadText(log_file()));
}

void Tinyproxy::Stop() {
  if (pid_ <= 0)
    return;
  kill(pid_, SIGTERM);
  // tinyproxy finishes its connections before it exits; one that hangs is killed.
  for (int i = 0; i < 400; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace testbed
