#pragma once

#include <sys/types.h>

namespace platform {

enum class WindowActivation {
  kNoWindow,   // no display, or the process shows no window (yet)
  kActivated,  // a window of the process was raised and activation asked for
  kRefused,    // the display refused the request
};

// Brings windows of processes to the front on the X display named by
// DISPLAY, over one connection for the object's life (a search that waits for
// a window asks many times).
class WindowActivator {
 public:
  WindowActivator();
  ~WindowActivator();
  WindowActivator(const WindowActivator&) = delete;
  WindowActivator& operator=(const WindowActivator&) = delete;

  // The first viewable window whose _NET_WM_PID is the process is raised, and
  // the window manager is asked to activate it (as a pager does, so the other
  // applications' focus rules do not hold it back). Looks once.
  WindowActivation Activate(pid_t pid);

 private:
  struct Connection;
  Connection* connection_ = nullptr;
};

}  // namespace platform
