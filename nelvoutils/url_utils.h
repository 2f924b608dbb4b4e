#pragma once

#include <map>
#include <string>

namespace StringUtils {

// Percent-encodes every byte of the UTF-8 text except the unreserved
// characters (letters, digits, "-_.!~*'()"), as "%" and two upper-case hex
// digits. False, text unchanged, when the text is not UTF-8.
bool URLEncode(std::string& text);

// Replaces every "%" escape by the byte it names ("+" stays). False, target
// unchanged, when a "%" is not followed by two hex digits or the result is not
// UTF-8. An empty text succeeds unchanged.
bool URLDecode(std::string& text);
bool URLDecodeTo(const char* text, std::string& out);

}  // namespace StringUtils

// Adds the query's key=value pieces to `parameters` (everything after the first
// "?", fragment included; pieces without "=" are skipped, a later key wins, no
// percent-decoding). False only for an empty URL.
bool ParseURLQueryParameters(const std::string& url,
                             std::map<std::string, std::string>& parameters);

// The URL with the parameters appended in key order before its fragment, each
// as key=value, after "?" when the URL has no query yet and after "&" otherwise.
std::string AppendURLQueryParameters(const std::string& url,
                                     const std::map<std::string, std::string>& parameters);
