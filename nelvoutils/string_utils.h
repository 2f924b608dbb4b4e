#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// Text operations shared by the whole installer. Texts are byte strings (UTF-8
// where they hold characters); nothing here keeps state or throws.
namespace StringUtils {

// Copies the source into `out`; a null source gives an empty text. Always true.
bool AssignString(const char* source, std::string& out);
bool AssignString(const std::string& source, std::string& out);

// The leading decimal number: leading white space and a sign are accepted,
// reading stops at the first other byte, a text without a number gives 0.
// Values beyond the type's range are clamped to it.
int32_t StringToInt(const char* text);
int32_t StringToInt(const std::string& text);
int64_t StringToInt64(const char* text);
int64_t StringToInt64(const std::string& text);

// Decimal texts ("%f" for the double: six decimals). Always true.
bool IntToString(int32_t value, std::string& out);
bool Int64ToString(int64_t value, std::string& out);
bool DoubleToString(double value, std::string& out);

std::string ToString(int32_t value);
std::string ToString(uint32_t value);
std::string ToString(int64_t value);
std::string ToString(const std::string& text);
std::string ToString(const char* text);

// A new random UUID, upper-case 8-4-4-4-12 without braces. Always true.
bool GenerateUUID(std::string& out);
// Whether the text has the shape of a UUID: 8-4-4-4-12 hexadecimal digits
// (either case) without braces.
bool IsUUID(const std::string& text);

// A number after "0x" or "0X" is read as hexadecimal, anything else as decimal
// with leading white space skipped; reading stops at the first byte that does
// not fit and a text without a number gives 0.
int64_t HexOrDecimalToInt64(const std::string& text);

// "Error <n> <message>"; -1 stands for the current errno.
std::string GetErrorString(int errorNumber);

// Replaces every occurrence of `find`, searching on after each inserted
// replacement. An empty `find` changes nothing.
void ReplaceAll(std::string& text, const std::string& find, const std::string& replacement);

// The pieces between separators, empty ones included; an empty text gives no
// pieces, an empty separator the whole text as one piece. Returns the count.
size_t Split(std::vector<std::string>& out, const std::string& text, const std::string& separator);
std::string Join(const std::vector<std::string>& items, const std::string& separator);

// ASCII letters only; every other byte stays.
std::string ToLower(const std::string& text);
std::string ToUpper(const std::string& text);

// Fills the numbers from the first five dotted parts (StringToInt of each);
// numbers without a part keep the caller's values. Always true.
bool ParseVersion(const std::string& text, std::array<int64_t, 5>& numbers);

}  // namespace StringUtils

// -1 when `a` is lower, 1 when higher, 0 when equal; the first difference, in
// order, decides.
int CompareVersions(const std::array<int64_t, 5>& a, const std::array<int64_t, 5>& b);

// The dotted parts read with StringUtils::HexOrDecimalToInt64; a part that is
// not a number counts as 0.
std::vector<int64_t> ParseVersionNumbers(const std::string& text);

// Compares dotted versions of any length number by number; when one list is a
// prefix of the other the shorter is lower ("1" < "1.0"), and an empty text is
// below any non-empty one.
int CompareVersionStrings(const std::string& a, const std::string& b);
