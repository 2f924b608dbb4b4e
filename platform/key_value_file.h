#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The value of the first "KEY=value" line for `key` in a shell-style settings
// file (os-release, locale files), without one pair of surrounding quotes;
// none when the file or the key is absent.
std::optional<std::string> ReadKeyValue(const std::string& path, std::string_view key);

}  // namespace platform
