#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// The titles of the viewable top-level windows of process `pid` on `display`
// (_NET_WM_PID names the owner).
std::vector<std::string> WindowTitles(const std::string& display, pid_t pid);

// Asks each viewable top-level window of process `pid` to close, as a window
// manager's close button does (WM_DELETE_WINDOW); false when it has none.
bool CloseWindowsOf(const std::string& display, pid_t pid);

}  // namespace testsupport
