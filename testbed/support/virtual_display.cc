#include "testbed/support/virtual_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/unique_fd.h"

extern char** environ;

namespace testsupport {

VirtualDisplay::VirtualDisplay() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return;
  platform::UniqueFd readEnd(fds[0]);
  platform::UniqueFd writeEnd(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 3);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>("Xvfb"), const_cast<char*>("-displayfd"),
                  const_cast<char*>("3"), const_cast<char*>("-nolisten"), const_cast<char*>("tcp"),
                  // Without it the server resets when its last client leaves, and a client
                  // that connects during the reset is turned away.
                  const_cast<char*>("-noreset"), const_cast<char*>("-screen"),
                  const_cast<char*>("0"), const_cast<char*>("1024x768x24"), nullptr};
  if (posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv, environ) != 0)
    pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  writeEnd.reset();
  if (pid_ < 0)
    return;
  std::string number;
  pollfd entry{readEnd.get(), POLLIN, 0};
  char c;
  while (poll(&entry, 1, 10'000) == 1 && read(readEnd.get(), &c, 1) == 1 && c != '\n')
    number.push_back(c);
  if (!number.empty())
    name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

}  // namespace testsupport
