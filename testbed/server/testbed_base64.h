#pragma once

#include <optional>
#include <string>

namespace testbed {

std::string Base64Encode(const std::string& bytes);
// Nothing when the text is not padded base64.
std::optional<std::string> Base64Decode(const std::string& text);

// The URL-safe alphabet ("-" and "_" for "+" and "/") without padding, as web tokens carry it.
std::string Base64UrlEncode(const std::string& bytes);
// Accepts padding or none; nothing when the text is not URL-safe base64.
std::optional<std::string> Base64UrlDecode(const std::string& text);

}  // namespace testbed
