// Stands in for the authorization command (pkexec) in each of its roles, and
// for a program started through it. It records its argv and uid, then:
//   role=prompt  exits with the scripted status
//   role=bless   starts the helper tool's double laid out at helperTool= (when
//                given and the status is 0), waits until it listens, and exits
//                with the scripted status
//   role=exec    with status 0 runs the command it was given (its arguments),
//                otherwise exits with the status
//   role=child   exits with the status (an elevated child's stand-in)
//
// Its scenario is the file beside it named as it is plus ".scenario" (besides
// prefix, scale and record, testbed/doubles/double_support.h): role=, exit=N,
// helperTool=PATH. Records: started (role, pid, uid, argv).

#include <json/json.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "testbed/doubles/double_support.h"

namespace {

// Starts the helper's double and waits for its "ready" line; false when it
// ended without it.
bool StartHelperTool(const std::string& path) {
  int fds[2];
  if (pipe(fds) != 0)
    return false;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    close(fds[0]);
    close(fds[1]);
    execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  char line[6];
  size_t have = 0;
  while (have < sizeof line) {
    const ssize_t n = read(fds[0], line + have, sizeof line - have);
    if (n <= 0)
      break;
    have += static_cast<size_t>(n);
  }
  close(fds[0]);
  return pid > 0 && have == sizeof line;
}

}  // namespace

int main(int argc, char** argv) {
  testbed::doubles::Detach();
  std::map<std::string, std::string> scenario;
  if (!testbed::doubles::ReadScenario(scenario))
    return 2;
  Json::Value started = testbed::doubles::Started(argc, argv);
  started["role"] = scenario["role"];
  testbed::doubles::Record(started);
  const int status = scenario["exit"].empty() ? 0 : std::atoi(scenario["exit"].c_str());
  const std::string& role = scenario["role"];
  if (role == "bless" && status == 0 && !scenario["helperTool"].empty())
    return StartHelperTool(scenario["helperTool"]) ? 0 : 3;
  if (role == "exec" && status == 0) {
    if (argc < 2)
      return 127;
    execv(argv[1], argv + 1);
    return 127;
  }
  return status;
}
