/*
 * Gives GTK tests a private display and home, and removes WebKit's child processes afterwards. The
 * environment variables are set before the toolkit starts, because GTK reads them while
 * initialising. The waiting helpers iterate the default main context, with a timer that keeps a
 * blocking iteration from outlasting the deadline. Clean-up scans /proc for children of this
 * process, kills them and waits until they have ended.
 */
#include "platform/web_view/testing/gui_test_environment.h"

#include <dirent.h>
#include <fcntl.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/web_view/local_resources.h"
#include "platform/web_view/toolkit.h"
#include "testbed/support/build_paths.h"

namespace testsupport {

namespace {

// Does no work itself; continuing keeps the timer alive until RunUntil removes it.
gboolean Wake(gpointer) {
  return G_SOURCE_CONTINUE;
}

}  // namespace

GuiTestEnvironment::GuiTestEnvironment(bool withWindowManager) : display_(withWindowManager) {
  // Without a display the environment stays untouched and `ready_` stays false.
  if (display_.name().empty())
    return;
  setenv("DISPLAY", display_.name().c_str(), 1);
  setenv("GDK_BACKEND", "x11", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  unsetenv("WAYLAND_DISPLAY");
  setenv("HOME", home_.path().c_str(), 1);
  setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
  setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
  // Has to precede the first use of the shared web context, which reads this folder once, when it
  // is created.
  platform::web::SetWebExtensionsFolder(build_paths::kWebExtensionsDir);
  ready_ = platform::web::InitializeToolkit();
}

namespace {

// A file under /proc/<pid>/, empty when it cannot be read. A process that ends
// meanwhile makes read() fail (ESRCH): a stream would throw from its buffer.
std::string ProcText(pid_t pid, const char* name) {
  const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return "";
  std::string text;
  char chunk[512];
  ssize_t n;
  while ((n = read(fd, chunk, sizeof chunk)) > 0)
    text.append(chunk, static_cast<size_t>(n));
  close(fd);
  // A failed read discards the part already collected, so callers don't parse a truncated file.
  return n < 0 ? "" : text;
}

// The state letter and parent of a process, from /proc/<pid>/stat ('\0' when
// it is gone).
char StateOf(pid_t pid, pid_t* parent = nullptr) {
  const std::string text = ProcText(pid, "stat");
  // The process name stands in parentheses and may itself hold spaces or ')', so parsing starts
  // after the last one: "42 (a) b) S 7" gives state S and parent 7.
  size_t close = text.rfind(')');
  if (close == std::string::npos)
    return '\0';
  std::istringstream rest(text.substr(close + 1));
  char state = '\0';
  pid_t ppid = 0;
  rest >> state >> ppid;
  if (parent)
    *parent = ppid;
  return state;
}

std::string NameOf(pid_t pid) {
  const std::string text = ProcText(pid, "comm");
  return text.substr(0, text.find('\n'));
}

}  // namespace

void GuiTestEnvironment::EndEngineProcesses() {
  std::vector<pid_t> children;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      // Entries that are not numbers, such as "self", become 0 and are skipped.
      pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
      pid_t parent = 0;
      // StateOf comes before the parent comparison because it fills `parent`.
      if (pid > 0 && StateOf(pid, &parent) != '\0' && parent == getpid() &&
          NameOf(pid).rfind("WebKit", 0) == 0)
        children.push_back(pid);
    }
    closedir(proc);
  }
  for (pid_t pid : children)
    kill(pid, SIGKILL);
  // One deadline is shared by all the children, which were signalled together.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (pid_t pid : children) {
    char state;
    // A zombie counts as ended: it runs no more and only waits to be reaped.
    while ((state = StateOf(pid)) != '\0' && state != 'Z' &&
           std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (state != '\0' && state != 'Z')
      ADD_FAILURE() << "web engine process " << pid << " did not end";
  }
}

GuiTestEnvironment::~GuiTestEnvironment() {
  // The engine's processes otherwise end only after this process has.
  EndEngineProcesses();
}

bool GuiTestEnvironment::RunUntil(const std::function<bool()>& done, int seconds) {
  // A periodic wake-up, so a condition changed by another thread is seen.
  guint wake = g_timeout_add(50, &Wake, nullptr);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  // A condition that already holds returns without running the main context.
  bool reached = done();
  while (!reached && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    reached = done();
  }
  g_source_remove(wake);
  return reached;
}

void GuiTestEnvironment::RunFor(int milliseconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  // The bound is longer than the wait, 2 seconds for 200 ms, so the clock test ends the run.
  RunUntil([&] { return std::chrono::steady_clock::now() >= until; }, milliseconds / 1000 + 2);
}

}  // namespace testsupport
