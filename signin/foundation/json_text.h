#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <json/json.h>

namespace talvo::kvl::internal {

// JSON documents the library reads come from services and files it does not
// control. These helpers read them with JsonCpp's default settings without
// letting a JsonCpp exception out, so a caller type-checks what it reads
// instead of catching.

// Parses `text` with the default reader settings (comments allowed, trailing
// text ignored, nesting bounded by the reader's depth limit). False for text
// that is not JSON, `root` then being unspecified.
bool ParseJsonText(std::string_view text, Json::Value& root);

// The document as JsonCpp's stream writer writes it with default settings
// (members in byte order, one per line, tab indentation).
std::string WriteJsonText(const Json::Value& root);

// The text of a scalar as JsonCpp gives it: a string as it stands, null as the
// empty text, a number or a boolean as its JSON text ("2", "true"). False for
// an object or an array.
bool JsonScalarText(const Json::Value& value, std::string& text);

// The value as a 32-bit signed integer: null 0, a boolean 0 or 1, a number
// within range (a fraction is cut off). False for a text, an object, an array
// or a number out of range.
bool JsonInt32(const Json::Value& value, int32_t& number);

// The member `name` of an object, or null when `object` is not an object or
// lacks it.
const Json::Value* FindJsonMember(const Json::Value& object, std::string_view name);

}  // namespace talvo::kvl::internal
