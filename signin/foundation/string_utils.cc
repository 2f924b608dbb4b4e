/*
 * Splits text at regular-expression matches, compares without ASCII case, and turns pair lists
 * into query strings and back. Parsing depends on the splitter for both of its levels, and
 * building hands each name and value to PercentEncode, adding the separators itself so that they
 * stay unencoded.
 */
#include "signin/foundation/string_utils.h"

#include <regex>

#include "signin/foundation/url_encoding.h"

namespace talvo::kvl::internal {

std::vector<std::string> SplitString(const std::string& text, const std::string& pattern) {
  const std::regex expression(pattern, std::regex::ECMAScript);
  std::vector<std::string> tokens;
  auto rest = text.cbegin();
  bool matched = false;
  for (std::sregex_iterator it(text.cbegin(), text.cend(), expression), end; it != end; ++it) {
    matched = true;
    tokens.emplace_back(rest, (*it)[0].first);
    rest = (*it)[0].second;
  }
  if (!matched)
    return {text};
  // After "a,b," the last match ends at the end of the text, so no empty token follows "b".
  if (rest != text.cend())
    tokens.emplace_back(rest, text.cend());
  return tokens;
}

bool AssignString(const std::string& source, std::string& target) {
  target = source;
  return true;
}

// Both parameters are copies, so lowering them in place leaves the caller's strings as they were.
bool CompareNoCase(std::string first, std::string second) {
  auto lower = [](std::string& text) {
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z')
        c = static_cast<char>(c - 'A' + 'a');
    }
  };
  lower(first);
  lower(second);
  return first == second;
}

bool BuildQueryString(const StringPairList* pairs, std::string& query) {
  if (pairs == nullptr)
    return false;
  for (const auto& [name, value] : *pairs) {
    if (!query.empty())
      query += '&';
    PercentEncode(name, query);
    query += '=';
    PercentEncode(value, query);
  }
  return true;
}

bool ParseQueryString(const std::string& query, StringPairList* pairs) {
  if (pairs == nullptr)
    return false;
  if (query.empty())
    return true;
  for (const std::string& piece : SplitString(query, "&")) {
    std::vector<std::string> parts = SplitString(piece, "=");
    // The parts belong to this round alone, so they can be moved into the list.
    if (parts.size() == 2)
      pairs->emplace_back(std::move(parts[0]), std::move(parts[1]));
  }
  return true;
}

}  // namespace talvo::kvl::internal
