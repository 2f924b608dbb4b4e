#pragma once

#include <string>
#include <vector>

namespace platform {

// The program that shows the user the running processes, as its argument
// vector: the desktop's system monitor unless set (tests set a recorder). The
// first entry is an absolute path: nothing searches PATH for it.
std::vector<std::string> SystemMonitorCommand();
// An empty vector restores the default.
void SetSystemMonitorCommand(std::vector<std::string> argv);

}  // namespace platform
