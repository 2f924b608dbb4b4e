#pragma once

#include <sys/types.h>

#include <string>

namespace testbed {

// tinyproxy in the foreground on 127.0.0.1 and a free port, with a configuration written to
// `folder` (its log and pid file go there too) and, when `user` is not empty, Basic
// authentication for that account. CONNECT is allowed to every port. The proxy is the test
// process's child: Stop() (or the destructor) ends it by its pid, and it dies with the thread
// that started it should the test crash.
class Tinyproxy {
 public:
  Tinyproxy(std::string folder, std::string user = "", std::string password = "");
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  void Start();  // throws std::runtime_error with the proxy's log when it does not come up
  void Stop();

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string log_file() const { return folder_ + "/tinyproxy.log"; }

 private:
  bool TryStart(int port);  // false when the port was taken meanwhile

  std::string folder_;
  std::string user_;
  std::string password_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace testbed
