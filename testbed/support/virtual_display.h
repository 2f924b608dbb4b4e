#pragma once

#include <sys/types.h>

#include <string>

namespace testsupport {

// A private X server for one test: Xvfb picks a free display number and
// reports it on a pipe. Stopped when the object goes.
//
// Bare Xvfb has no window manager, so nothing answers a request to maximise
// or to go full screen. Tests of window states ask for one (openbox): it is
// started on the display, waited for until it has taken the screen, and
// stopped before the display.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(bool withWindowManager = false);
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // ":N", empty when Xvfb (or the window manager asked for) did not start.
  const std::string& name() const { return name_; }

 private:
  bool startWindowManager();

  pid_t pid_ = -1;
  pid_t windowManagerPid_ = -1;
  std::string name_;
};

}  // namespace testsupport
