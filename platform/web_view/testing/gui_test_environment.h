#pragma once

#include <functional>
#include <memory>
#include <string>

#include "testbed/support/test_support.h"
#include "testbed/support/virtual_display.h"

namespace testsupport {

// What a window test needs: a private X display, a home and caches of its own
// (the engine and the graphics drivers write there), the window toolkit
// initialised with this thread as the main thread. Destroy every view before
// it; it ends the web engine's processes, so none outlives the test.
class GuiTestEnvironment {
 public:
  // With a window manager on the display for tests of window states.
  explicit GuiTestEnvironment(bool withWindowManager = false);
  ~GuiTestEnvironment();
  GuiTestEnvironment(const GuiTestEnvironment&) = delete;
  GuiTestEnvironment& operator=(const GuiTestEnvironment&) = delete;

  // False when the display or the toolkit could not start.
  bool ready() const { return ready_; }
  const TempDir& home() const { return home_; }

  // Runs the main context until `done` holds; false when it did not within
  // `seconds` (a generous bound: waiting ends with the event, not the bound).
  static bool RunUntil(const std::function<bool()>& done, int seconds = 120);
  // Runs the main context for `milliseconds` (to show that something does not
  // happen after an event that would have come before it).
  static void RunFor(int milliseconds);

  // Ends the web engine's processes this process started.
  static void EndEngineProcesses();

 private:
  VirtualDisplay display_;
  TempDir home_;
  bool ready_ = false;
};

}  // namespace testsupport
