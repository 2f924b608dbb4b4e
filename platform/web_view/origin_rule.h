#pragma once

#include <optional>
#include <string>

// The Origin header requests from the local page carry: servers see the
// installer's web origin instead of a file page's.
namespace platform::web {

// The value to put into a request's Origin header, or nothing to keep it:
// `configured` when it is not empty and the request has no Origin header
// (`current` absent), or one that contains "file:", or the local page scheme's
// own origin (local_resources.h). Any other origin stays.
std::optional<std::string> OriginFor(const std::optional<std::string>& current,
                                     const std::string& configured);

}  // namespace platform::web
