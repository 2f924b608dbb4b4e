#pragma once

#include <string>
#include <string_view>

namespace platform {

// The system root that every machine-wide path hangs from: "/" in production,
// a temporary folder in tests.
std::string Root();

// `absolute` (which starts with "/") placed under the system root.
std::string UnderRoot(std::string_view absolute);

// Moves the system root; an empty text restores "/".
void SetRootForTesting(std::string root);

}  // namespace platform
