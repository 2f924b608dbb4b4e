#include "platform/screen_scale.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/unique_fd.h"

extern char** environ;

// GTK keeps some start-up allocations for the life of the process; they are
// not this code's to free.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgdk-3.so\nleak:libgtk-3.so\n"
         "leak:libdbus-1.so\nleak:libfontconfig.so\n";
}

namespace platform {
namespace {

// A private X server for one test: Xvfb picks a free display number and
// reports it on a pipe.
class VirtualDisplay {
 public:
  VirtualDisplay() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
      return;
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 3);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* argv[] = {const_cast<char*>("Xvfb"),
                    const_cast<char*>("-displayfd"),
                    const_cast<char*>("3"),
                    const_cast<char*>("-nolisten"),
                    const_cast<char*>("tcp"),
                    const_cast<char*>("-screen"),
                    const_cast<char*>("0"),
                    const_cast<char*>("1024x768x24"),
                    nullptr};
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
  ~VirtualDisplay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

TEST(ScreenScaleTest, OneWithoutADisplay) {
  // GTK is loaded in this process but never opened a display.
  EXPECT_EQ(ScreenScaleFactor(), 1.0f);
}

TEST(ScreenScaleTest, MonitorScaleReadOnTheMainThreadAndKept) {
  VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  setenv("DISPLAY", display.name().c_str(), 1);
  setenv("GDK_SCALE", "2", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  unsetenv("WAYLAND_DISPLAY");

  // Before the main thread has asked, other threads get 1.
  float early = 0;
  std::thread([&] { early = ScreenScaleFactor(); }).join();
  EXPECT_EQ(early, 1.0f);

  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  EXPECT_EQ(ScreenScaleFactor(), 2.0f);

  float later = 0;
  std::thread([&] { later = ScreenScaleFactor(); }).join();
  EXPECT_EQ(later, 2.0f);
}

}  // namespace
}  // namespace platform
