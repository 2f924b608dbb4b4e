#pragma once

#include <string>
#include <utility>
#include <vector>

namespace talvo::kvl::internal {

// An ordered list of (name, value) pairs; order kept, duplicates allowed.
using StringPairList = std::vector<std::pair<std::string, std::string>>;

// The pieces of `text` between the matches of the ECMAScript regular
// expression `pattern`: the piece before the first match even when empty,
// empty pieces between adjacent matches, the piece after the last match only
// when not empty; a text without a match is one token (an empty text one
// empty token). An invalid pattern throws std::regex_error.
std::vector<std::string> SplitString(const std::string& text, const std::string& pattern);

bool AssignString(const std::string& source, std::string& target);

// `first` followed by `second`: an endpoint's host and path make its address
// so.
std::string ConcatStrings(const std::string& first, const std::string& second);

// Equal after both are lower-cased byte by byte (ASCII letters only, whatever
// the process locale).
bool CompareNoCase(std::string first, std::string second);

// Appends name=value pairs, percent-encoded, joined by "&" (also before the
// first new pair when `query` already holds text). False only without pairs.
bool BuildQueryString(const StringPairList* pairs, std::string& query);

// Appends the pairs of `query`: pieces between "&" that split at "=" into
// exactly two tokens; nothing is decoded. False only without a list.
bool ParseQueryString(const std::string& query, StringPairList* pairs);

// Whether `text` is well-formed UTF-8 (no overlong forms, surrogates or
// values beyond U+10FFFF).
bool IsValidUtf8(const std::string& text);

}  // namespace talvo::kvl::internal
