/*
 * Stateless helpers that split, compare, join and check text, and that build and read query
 * strings. Reading a query runs the regex splitter twice, first at "&" and then at "=", so the
 * splitter's rules for empty pieces decide which pairs are kept. Building appends to the caller's
 * string through PercentEncode, while reading decodes nothing, so a caller gets names and values
 * back still encoded.
 */
#include "signin/foundation/signin_string_utils.h"

#include <cstdint>
#include <regex>

#include "signin/foundation/url_encoding.h"

namespace talvo::kvl::internal {

std::vector<std::string> SplitString(const std::string& text, const std::string& pattern) {
  const std::regex expression(pattern, std::regex::ECMAScript);
  std::vector<std::string> tokens;
  // End of the previous match, hence the start of the next token. In "a,,b" the second match
  // begins exactly here, which gives the empty middle token.
  auto rest = text.cbegin();
  bool matched = false;
  for (std::sregex_iterator it(text.cbegin(), text.cend(), expression), end; it != end; ++it) {
    matched = true;
    tokens.emplace_back(rest, (*it)[0].first);
    rest = (*it)[0].second;
  }
  if (!matched)
    return {text};
  if (rest != text.cend())
    tokens.emplace_back(rest, text.cend());
  return tokens;
}

bool AssignString(const std::string& source, std::string& target) {
  target = source;
  return true;
}

std::string ConcatStrings(const std::string& first, const std::string& second) {
  return first + second;
}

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
    // Checked for every pair, so one test covers both text the caller already had and pairs added
    // by earlier rounds.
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
    if (parts.size() == 2)
      pairs->emplace_back(std::move(parts[0]), std::move(parts[1]));
  }
  return true;
}

bool IsValidUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    uint32_t value = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      value = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      value = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      value = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + extra, so that index must exist before the loop reads
    // it.
    if (i + extra >= text.size())
      return false;
    for (size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80)
        return false;
      // Each continuation byte adds six bits: E2 82 AC starts at 2, becomes 130, then 8364
      // (U+20AC).
      value = (value << 6) | (next & 0x3F);
    }
    // Indexed by the number of continuation bytes. C0 80 decodes to 0, below 0x80, and is refused
    // as overlong.
    static constexpr uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    if (value < kSmallest[extra] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace talvo::kvl::internal
