#pragma once

#include <optional>
#include <string>

namespace platform {

// The version of the web engine (WebKitGTK) the build was made with; none when
// the build did not find it.
std::optional<std::string> WebEngineVersion();

}  // namespace platform
