/*
 * Exercises window raising on a virtual X display with two helper processes that each show a
 * window. After each raise a separate connection reads back which process owns the topmost window,
 * so the result does not rest on the activator's own answer. A second test covers a missing
 * display.
 */
#include "platform/application_window.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/spawn.h"
#include "testbed/support/build_paths.h"
#include "testbed/support/virtual_display.h"

namespace platform {
namespace {

// The _NET_WM_PID of the topmost window below the root.
uint32_t TopmostWindowsProcess() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  // Stays 0 when a step below finds nothing, which matches neither helper process.
  uint32_t pid = 0;
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_intern_atom_reply_t* atom =
      xcb_intern_atom_reply(c, xcb_intern_atom(c, 1, 11, "_NET_WM_PID"), nullptr);
  xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
  if (atom && tree && xcb_query_tree_children_length(tree) > 0) {
    // The tree lists children from bottom to top, so the last one is topmost. Only direct children
    // of the root are looked at.
    xcb_window_t top = xcb_query_tree_children(tree)[xcb_query_tree_children_length(tree) - 1];
    xcb_get_property_reply_t* property = xcb_get_property_reply(
        c, xcb_get_property(c, 0, top, atom->atom, XCB_ATOM_CARDINAL, 0, 1), nullptr);
    if (property && xcb_get_property_value_length(property) == 4)
      pid = *static_cast<uint32_t*>(xcb_get_property_value(property));
    free(property);
  }
  free(tree);
  free(atom);
  xcb_disconnect(c);
  return pid;
}

TEST(WindowActivatorTest, RaisesTheProcesssWindowAboveTheOthers) {
  testsupport::VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  // Must come before the activator is made, since its constructor reads DISPLAY.
  setenv("DISPLAY", display.name().c_str(), 1);
  SpawnRequest request;
  request.argv = {build_paths::kSleeper, "--window"};
  std::optional<pid_t> first = StartProcess(request);
  std::optional<pid_t> second = StartProcess(request);
  ASSERT_TRUE(first && second);

  WindowActivator windows;
  auto activate = [&](pid_t pid) {
    WindowActivation result = WindowActivation::kNoWindow;
    // A new process needs time to show its window: up to 500 looks with pauses of 10 ms, about
    // five seconds. Any answer other than `kNoWindow` ends the wait.
    for (int i = 0; i < 500 && result == WindowActivation::kNoWindow; ++i) {
      result = windows.Activate(pid);
      if (result == WindowActivation::kNoWindow)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return result;
  };
  // Both windows exist before one is raised: a window made later lands on top by itself.
  ASSERT_EQ(activate(*first), WindowActivation::kActivated);
  EXPECT_EQ(activate(*second), WindowActivation::kActivated);
  EXPECT_EQ(TopmostWindowsProcess(), static_cast<uint32_t>(*second));
  // Raising the first window again reverses the order, so creation order alone cannot make both
  // checks pass.
  EXPECT_EQ(activate(*first), WindowActivation::kActivated);
  EXPECT_EQ(TopmostWindowsProcess(), static_cast<uint32_t>(*first));
  // This process shows no window.
  EXPECT_EQ(windows.Activate(getpid()), WindowActivation::kNoWindow);

  for (pid_t pid : {*first, *second}) {
    kill(pid, SIGKILL);
    // Reaps the killed process so that no zombie is left.
    WaitForProcess(pid);
  }
  unsetenv("DISPLAY");
}

TEST(WindowActivatorTest, NoDisplayMeansNoWindow) {
  // Cleared here as well, so the test does not depend on the environment it is run in.
  unsetenv("DISPLAY");
  WindowActivator windows;
  EXPECT_EQ(windows.Activate(getpid()), WindowActivation::kNoWindow);
}

}  // namespace
}  // namespace platform
