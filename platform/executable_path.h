#pragma once

#include <string>

namespace platform {

// The absolute path of the running executable (/proc/self/exe), or the test override.
std::string ExecutablePath();

// An empty text removes the override.
void SetExecutablePathForTesting(std::string path);

}  // namespace platform
