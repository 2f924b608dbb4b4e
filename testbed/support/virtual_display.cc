#include "testbed/support/virtual_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/unique_fd.h"

extern char** environ;

namespace testsupport {

namespace {

// Whether a window manager has announced itself on the display's root window.
bool WindowManagerRuns(xcb_connection_t* connection, xcb_window_t root) {
  static const char kCheck[] = "_NET_SUPPORTING_WM_CHECK";
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, sizeof kCheck - 1, kCheck), nullptr);
  if (atom == nullptr)
    return false;
  xcb_get_property_reply_t* property = xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, root, atom->atom, XCB_ATOM_WINDOW, 0, 1),
      nullptr);
  const bool runs = property != nullptr && xcb_get_property_value_length(property) > 0;
  free(property);
  free(atom);
  return runs;
}

// A test the runner kills at its time limit never reaches the destructor: the
// display and its window manager are told to end with the test's thread, so
// no server outlives it. posix_spawn cannot set that signal itself.
char* kDieWithTest[] = {const_cast<char*>("setpriv"), const_cast<char*>("--pdeathsig"),
                        const_cast<char*>("TERM")};

}  // namespace

bool VirtualDisplay::startWindowManager() {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (strncmp(*entry, "DISPLAY=", 8) != 0)
      environment.emplace_back(*entry);
  }
  environment.push_back("DISPLAY=" + name_);
  std::vector<char*> envp;
  for (std::string& entry : environment)
    envp.push_back(entry.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {kDieWithTest[0],
                  kDieWithTest[1],
                  kDieWithTest[2],
                  const_cast<char*>("openbox"),
                  const_cast<char*>("--sm-disable"),
                  nullptr};
  if (posix_spawnp(&windowManagerPid_, argv[0], &actions, nullptr, argv, envp.data()) != 0)
    windowManagerPid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (windowManagerPid_ < 0)
    return false;

  int screenNumber = 0;
  xcb_connection_t* connection = xcb_connect(name_.c_str(), &screenNumber);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return false;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; i < screenNumber && screens.rem > 0; ++i)
    xcb_screen_next(&screens);
  const xcb_window_t root = screens.data->root;
  // Generous: the manager takes the screen in well under a second.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  bool runs = false;
  while (!(runs = WindowManagerRuns(connection, root)) &&
         std::chrono::steady_clock::now() < deadline &&
         waitpid(windowManagerPid_, nullptr, WNOHANG) == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  xcb_disconnect(connection);
  return runs;
}

VirtualDisplay::VirtualDisplay(bool withWindowManager) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0)
    return;
  platform::UniqueFd readEnd(fds[0]);
  platform::UniqueFd writeEnd(fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 3);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char* argv[] = {kDieWithTest[0], kDieWithTest[1], kDieWithTest[2], const_cast<char*>("Xvfb"),
                  const_cast<char*>("-displayfd"), const_cast<char*>("3"),
                  const_cast<char*>("-nolisten"), const_cast<char*>("tcp"),
                  // Without it the server resets when its last client leaves, and a client
                  // that connects during the reset is turned away.
                  const_cast<char*>("-noreset"), const_cast<char*>("-screen"),
                  const_cast<char*>("0"), const_cast<char*>("1024x768x24"), nullptr};
  if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv, environ) != 0)
    pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  writeEnd.reset();
  if (pid_ < 0)
    return;
  // The server writes its display's number once it takes clients, and its end
  // of the pipe closes if it dies first. On two cores loaded nine times over,
  // window tests found no display within the ten seconds this wait once gave
  // the server's start: the bound is far above any start, there only for a
  // server that hangs.
  std::string number;
  pollfd entry{readEnd.get(), POLLIN, 0};
  char c;
  while (poll(&entry, 1, 150'000) == 1 && read(readEnd.get(), &c, 1) == 1 && c != '\n')
    number.push_back(c);
  if (!number.empty())
    name_ = ":" + number;
  if (!name_.empty() && withWindowManager && !startWindowManager())
    name_.clear();
}

VirtualDisplay::~VirtualDisplay() {
  if (windowManagerPid_ > 0) {
    kill(windowManagerPid_, SIGTERM);
    waitpid(windowManagerPid_, nullptr, 0);
  }
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

}  // namespace testsupport
