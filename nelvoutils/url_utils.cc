/*
 * Percent-encodes and decodes UTF-8 text, and reads or appends URL query parameters. Encoding
 * checks its input first, while decoding checks the bytes it has rebuilt, since escapes can spell
 * any byte. Both work in a separate string and move it into place only on success, so a failed
 * call leaves the caller's text unchanged. The query functions neither encode nor decode: keys and
 * values pass through as given.
 */
#include "nelvoutils/url_utils.h"

#include <cstdint>
#include <vector>

#include "nelvoutils/string_utils.h"
#include "platform/text.h"

namespace {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsUtf8(const std::string& text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    size_t extra;
    unsigned char low = 0x80, high = 0xbf;  // bounds of the first continuation byte
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xc2 && c <= 0xdf) {
      extra = 1;
    } else if (c >= 0xe0 && c <= 0xef) {
      extra = 2;
      // The lead bytes with special bounds: e0 80 af would be an overlong '/', ed a0 80 the
      // surrogate U+D800, f0 8f bf bf an overlong U+FFFF, and f4 90 80 80 would be U+110000.
      if (c == 0xe0)
        low = 0xa0;
      if (c == 0xed)
        high = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      extra = 3;
      if (c == 0xf0)
        low = 0x90;
      if (c == 0xf4)
        high = 0x8f;
    } else {
      // Reached by stray continuation bytes (80 to bf), by c0 and c1, which could only start
      // overlong forms, and by f5 upwards.
      return false;
    }
    // n - i counts the lead byte too, so a two-byte form with one byte left gives 1 <= 1 and fails
    // before s[i + 1] is read.
    if (n - i <= extra)
      return false;
    if (s[i + 1] < low || s[i + 1] > high)
      return false;
    for (size_t k = 2; k <= extra; ++k) {
      if (s[i + k] < 0x80 || s[i + k] > 0xbf)
        return false;
    }
    i += extra + 1;
  }
  return true;
}

// Characters such as '/', '?', '&' and '=' are not in the set and get escaped, so URLEncode suits
// a single component rather than a whole URL.
bool Unreserved(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
    return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '!':
    case '~':
    case '*':
    case '\'':
    case '(':
    case ')':
      return true;
    default:
      return false;
  }
}

bool Decode(const char* text, size_t length, std::string& result) {
  result.clear();
  result.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    if (text[i] != '%') {
      result += text[i];
      continue;
    }
    // A cut-off escape counts as a bad digit: "%4" at the end gives low = -1 and fails, while
    // "%41" gives 4 * 16 + 1 = 65, 'A'. A '+' stays a plus.
    const int high = i + 1 < length ? platform::HexDigitValue(text[i + 1]) : -1;
    const int low = i + 2 < length ? platform::HexDigitValue(text[i + 2]) : -1;
    if (high < 0 || low < 0)
      return false;
    result += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return IsUtf8(result);
}

}  // namespace

namespace StringUtils {

bool URLEncode(std::string& text) {
  if (!IsUtf8(text))
    return false;
  std::string result;
  result.reserve(text.size() * 3);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c)) {
      result += ch;
    } else {
      platform::AppendPercentEscape(result, c);
    }
  }
  text = std::move(result);
  return true;
}

bool URLDecode(std::string& text) {
  if (text.empty())
    return true;
  std::string result;
  if (!Decode(text.data(), text.size(), result))
    return false;
  text = std::move(result);
  return true;
}

bool URLDecodeTo(const char* text, std::string& out) {
  if (text == nullptr)
    return false;
  std::string result;
  if (!Decode(text, std::char_traits<char>::length(text), result))
    return false;
  out = std::move(result);
  return true;
}

}  // namespace StringUtils

bool ParseURLQueryParameters(const std::string& url,
                             std::map<std::string, std::string>& parameters) {
  if (url.empty())
    return false;
  const size_t question = url.find('?');
  // No query is a success that adds nothing; entries already in `parameters` are kept.
  if (question == std::string::npos)
    return true;
  std::vector<std::string> pieces;
  StringUtils::Split(pieces, url.substr(question + 1), "&");
  for (const std::string& piece : pieces) {
    std::vector<std::string> parts;
    // A piece without '=' is skipped, and a repeated key keeps its last value: "a=1&a=2" stores 2.
    if (StringUtils::Split(parts, piece, "=") >= 2)
      parameters[parts[0]] = parts[1];
  }
  return true;
}

std::string AppendURLQueryParameters(const std::string& url,
                                     const std::map<std::string, std::string>& parameters) {
  // The fragment is cut off here and put back at the end, so new parameters land before the '#'.
  const size_t hash = url.find('#');
  std::string result = url.substr(0, hash);
  const std::string fragment = hash == std::string::npos ? std::string() : url.substr(hash);
  // The separator follows the text already there, so a query without key=value
  // pieces ("?", "?flag") is continued rather than given a second "?".
  const bool hasQuery = result.find('?') != std::string::npos;
  bool first = true;
  for (const auto& [key, value] : parameters) {
    if (first && !hasQuery) {
      // With a=1 and b=2, "p" becomes "p?a=1&b=2", "p?" the same, and "p?x#f" becomes
      // "p?x&a=1&b=2#f". back() is reached only when a '?' was found, so `result` is not empty
      // there.
      result += '?';
    } else if (!(first && (result.back() == '?' || result.back() == '&'))) {
      result += '&';
    }
    first = false;
    result += key;
    result += '=';
    result += value;
  }
  return result + fragment;
}
