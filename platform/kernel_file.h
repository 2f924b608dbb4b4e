#pragma once

#include <optional>
#include <string>

namespace platform {

// The first line of a small kernel file (sysfs, procfs) without its line end
// and trailing blanks; none when it cannot be read.
std::optional<std::string> ReadFirstLine(const std::string& path);

}  // namespace platform
