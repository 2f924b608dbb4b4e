/*
 * Converts bytes to text and back by plain range checks on ASCII values, which keeps results
 * independent of the locale. Decoding builds on HexDigitValue, and both case functions share
 * LowerByte.
 */
#include "platform/text.h"

namespace platform {
namespace {

char LowerByte(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string HexText(const void* bytes, size_t size, HexCase letters) {
  const auto* data = static_cast<const unsigned char*>(bytes);
  std::string text;
  text.reserve(size * 2);
  for (size_t i = 0; i < size; ++i)
    AppendHexByte(text, data[i], letters);
  return text;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9')
    return c - '0';
  if (c >= 'a' && c <= 'f')
    return c - 'a' + 10;
  if (c >= 'A' && c <= 'F')
    return c - 'A' + 10;
  return -1;
}

std::string DecodePercentEscapesLeniently(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: in "%4", 0 + 2 < 2 fails and the "%" is copied.
    const int high = text[i] == '%' && i + 2 < text.size() ? HexDigitValue(text[i + 1]) : -1;
    const int low = high >= 0 ? HexDigitValue(text[i + 2]) : -1;
    // A valid low digit implies a valid high one. "%41" gives 4 * 16 + 1 = 65, "A". Output is not
    // decoded again, so "%2541" becomes "%41".
    if (low >= 0) {
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    c = LowerByte(c);
  return out;
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerByte(a[i]) != LowerByte(b[i]))
      return false;
  return true;
}

}  // namespace platform
