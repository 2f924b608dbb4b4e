#include "platform/screen_scale.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <string>
#include <thread>

#include "testbed/support/virtual_display.h"

// GTK keeps some start-up allocations for the life of the process; they are
// not this code's to free.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgdk-3.so\nleak:libgtk-3.so\n"
         "leak:libdbus-1.so\nleak:libfontconfig.so\n";
}

namespace platform {
namespace {

TEST(ScreenScaleTest, OneWithoutADisplay) {
  // GTK is loaded in this process but never opened a display.
  EXPECT_EQ(ScreenScaleFactor(), 1.0f);
}

TEST(ScreenScaleTest, MonitorScaleReadOnTheMainThreadAndKept) {
  testsupport::VirtualDisplay display;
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
