#pragma once

#include <string>

namespace platform {

// The program that opens an address in the user's default browser, run as
// `OPENER ADDRESS`: "/usr/bin/xdg-open" unless set (tests set a recorder).
std::string OpenerProgram();
// An empty text restores the default.
void SetOpenerProgram(std::string path);

}  // namespace platform
