#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace platform {

// How a child process ended.
struct ProcessExit {
  bool exited = false;  // ended through exit(); otherwise killed by `signal`
  int code = -1;        // its exit status when it exited
  int signal = 0;
  bool Succeeded() const { return exited && code == 0; }
};

// What to start. The program is argv[0], a path (it must hold a "/": there is no
// search and no shell); the arguments reach it exactly as given.
struct SpawnRequest {
  std::vector<std::string> argv;
  // The child's environment; the parent's when absent.
  std::optional<std::vector<std::string>> environment;
  // A descriptor the child gets as its standard output; inherited when -1.
  int stdoutFd = -1;
};

// Starts the program with standard input on /dev/null and every descriptor
// above standard error closed. None when it could not be started (the program
// is missing or cannot be executed): such a child never counts as started.
std::optional<pid_t> StartProcess(const SpawnRequest& request);

// Waits for a child started by StartProcess. None when it cannot be waited for.
std::optional<ProcessExit> WaitForProcess(pid_t pid);

// Starts the program and waits until it ends. With `output` set, its standard
// output is read to the end (before waiting, so a full pipe never stalls it)
// and replaces the text.
std::optional<ProcessExit> RunProcess(const std::vector<std::string>& argv,
                                      std::string* output = nullptr);

}  // namespace platform
