#pragma once

#include <sys/types.h>

#include <string>

namespace testbed {

// maker-services run as a child of the test, serving `scenario` on 127.0.0.1;
// its port is the first line it prints, its errors go to `error_file`. The
// child dies with the test; the destructor stops it with SIGTERM and reaps it.
class MakerServices {
 public:
  MakerServices(const std::string& scenario, const std::string& error_file);
  ~MakerServices();
  MakerServices(const MakerServices&) = delete;
  MakerServices& operator=(const MakerServices&) = delete;

  // 0 when the program did not come up.
  int port() const;
  // "http://127.0.0.1:PORT" + path.
  std::string url(const std::string& path) const;
  // The exit status after SIGTERM (or after it ended on its own).
  int Terminate();

 private:
  pid_t pid_ = -1;
  std::string line_;
};

}  // namespace testbed
