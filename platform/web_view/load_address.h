#pragma once

#include <string>

// What a view asked to load and what the engine reports about a load are two
// spellings of one address: the engine writes the hex digits of a
// percent-escape in upper case ("%3a" is reported as "%3A").
namespace platform::web {

// Whether `reported` is the engine's spelling of `asked`: the same text once
// the hex digits of every percent-escape are upper case. An escape is kept
// apart from the text around it, so "%3a" never equals ":".
bool IsSameLoadAddress(const std::string& asked, const std::string& reported);

}  // namespace platform::web
