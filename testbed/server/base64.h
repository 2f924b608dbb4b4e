#pragma once

#include <optional>
#include <string>

namespace testbed {

std::string Base64Encode(const std::string& bytes);
// Nothing when the text is not padded base64.
std::optional<std::string> Base64Decode(const std::string& text);

}  // namespace testbed
