#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Small text helpers every layer shares, so each rule is spelled once: hex
// digits both ways, percent escapes, ASCII case. They look at bytes only:
// nothing here follows the process locale, so bytes of 128 and above are
// never letters or digits.
namespace platform {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

enum class HexCase { kLower, kUpper };

// The digit of the low four bits of `value`.
inline char HexDigit(unsigned value, HexCase letters = HexCase::kLower) {
  return (letters == HexCase::kUpper ? kUpperHexDigits : kLowerHexDigits)[value & 0xf];
}

// Appends the two digits of `byte`, high first.
inline void AppendHexByte(std::string& out, unsigned char byte, HexCase letters = HexCase::kLower) {
  out += HexDigit(byte >> 4, letters);
  out += HexDigit(byte, letters);
}

// The bytes as hex text, two digits each.
std::string HexText(const void* bytes, size_t size, HexCase letters = HexCase::kLower);

// Appends "%" and the two upper-case digits of `byte`, the escape of a URL.
inline void AppendPercentEscape(std::string& out, unsigned char byte) {
  out += '%';
  AppendHexByte(out, byte, HexCase::kUpper);
}

// The value of a hex digit of either case, -1 for any other character.
int HexDigitValue(char c);

// Every "%" followed by two hex digits becomes that byte; anything else,
// a "%" without its digits too, is copied as it is.
std::string DecodePercentEscapesLeniently(std::string_view text);

// The ASCII letters in lower case, every other byte as it is.
std::string AsciiLower(std::string_view text);
// The same text but for the case of ASCII letters.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

}  // namespace platform
