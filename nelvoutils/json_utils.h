#pragma once

#include <string>

namespace Json {
class Value;
}

namespace JsonUtils {

// The one-line form the page, the ingest service and the hardware summary
// take: no indentation, ":" and "," without blanks, members in key order,
// every character beyond ASCII escaped as \uXXXX (UTF-16 pairs above the basic
// plane), no comments, and one line feed at the end.
std::string WriteCompact(const Json::Value& value);

}  // namespace JsonUtils
