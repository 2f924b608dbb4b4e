/*
 * Converts, splits, joins and compares texts, and builds two version orders on top. Numbers are
 * read with strtoll, which stops at the first byte that does not fit; versions are cut by Split
 * and read part by part. ParseVersion fills five slots with decimal parts clamped to 32 bits,
 * while ParseVersionNumbers gives a list of any length and accepts hexadecimal, so the part "0x10"
 * is 0 for one and 16 for the other.
 */
#include "nelvoutils/string_utils.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

#include "platform/text.h"

namespace StringUtils {
namespace {

// strtoll saturates where atoi/atoll would be undefined; the narrower result is
// clamped the same way.
int64_t LeadingDecimal(const char* text) {
  if (text == nullptr)
    return 0;
  // strtoll sets errno when a number is out of range. Restoring it keeps a conversion from
  // disturbing an error the caller has yet to report through GetErrorString(-1).
  const int saved = errno;
  int64_t value = std::strtoll(text, nullptr, 10);
  errno = saved;
  return value;
}

}  // namespace

bool AssignString(const char* source, std::string& out) {
  out.assign(source == nullptr ? "" : source);
  return true;
}

bool AssignString(const std::string& source, std::string& out) {
  out = source;
  return true;
}

int32_t StringToInt(const char* text) {
  int64_t value = LeadingDecimal(text);
  // "9999999999" fits 64 bits but not 32, so it ends here as 2147483647.
  if (value > INT32_MAX)
    return INT32_MAX;
  if (value < INT32_MIN)
    return INT32_MIN;
  return static_cast<int32_t>(value);
}

int32_t StringToInt(const std::string& text) {
  return StringToInt(text.c_str());
}

int64_t StringToInt64(const char* text) {
  return LeadingDecimal(text);
}

int64_t StringToInt64(const std::string& text) {
  return LeadingDecimal(text.c_str());
}

bool IntToString(int32_t value, std::string& out) {
  out = ToString(value);
  return true;
}

bool Int64ToString(int64_t value, std::string& out) {
  out = ToString(value);
  return true;
}

bool DoubleToString(double value, std::string& out) {
  // The first call only measures: 2.5 needs 8 characters, "2.500000". The second writes them, and
  // its extra byte is the terminator, which falls on the string's own closing null.
  int length = std::snprintf(nullptr, 0, "%f", value);
  std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
  std::snprintf(text.data(), text.size() + 1, "%f", value);
  out = std::move(text);
  return true;
}

std::string ToString(int32_t value) {
  return std::to_string(value);
}

std::string ToString(uint32_t value) {
  return std::to_string(value);
}

std::string ToString(int64_t value) {
  return std::to_string(value);
}

std::string ToString(const std::string& text) {
  return text;
}

std::string ToString(const char* text) {
  return text == nullptr ? std::string() : std::string(text);
}

bool GenerateUUID(std::string& out) {
  static thread_local std::random_device device;
  uint8_t bytes[16];
  // Four 32-bit words fill the 16 bytes.
  for (size_t i = 0; i < sizeof bytes; i += 4) {
    uint32_t word = device();
    std::memcpy(bytes + i, &word, 4);
  }
  // Each mask keeps the random low bits and fixes the high ones: 0xAB becomes 0x4B here, and 0xFF
  // becomes 0xBF in the next line.
  bytes[6] = (bytes[6] & 0x0f) | 0x40;  // version 4
  bytes[8] = (bytes[8] & 0x3f) | 0x80;  // variant 1
  // 36 characters and the terminating null.
  char text[37];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  out = text;
  return true;
}

bool IsUUID(const std::string& text) {
  if (text.size() != 36)
    return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    if (hyphen ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i])))
      return false;
  }
  return true;
}

int64_t HexOrDecimalToInt64(const std::string& text) {
  if (text.empty())
    return 0;
  // The prefix counts only at the very start: "0x1F" gives 31, but " 0x10" is read as decimal and
  // gives 0. In base 16 strtoll skips the prefix itself.
  const bool hex = text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const int saved = errno;
  int64_t value = std::strtoll(text.c_str(), nullptr, hex ? 16 : 10);
  errno = saved;
  return value;
}

std::string GetErrorString(int errorNumber) {
  // Read before any other call, which might change errno.
  if (errorNumber == -1)
    errorNumber = errno;
  char buffer[256];
  // The GNU strerror_r returns its text, which need not be the buffer.
  const char* message = strerror_r(errorNumber, buffer, sizeof buffer);
  return "Error " + std::to_string(errorNumber) + " " + message;
}

void ReplaceAll(std::string& text, const std::string& find, const std::string& replacement) {
  if (find.empty())
    return;
  size_t pos = 0;
  while ((pos = text.find(find, pos)) != std::string::npos) {
    text.replace(pos, find.size(), replacement);
    // Continues behind the inserted text. Replacing "a" by "aa" in "aaa" gives "aaaaaa"; searching
    // from pos again would find the new "a" forever.
    pos += replacement.size();
  }
}

size_t Split(std::vector<std::string>& out, const std::string& text, const std::string& separator) {
  // Cleared before text is read, so text must not be an element of out.
  out.clear();
  if (text.empty())
    return 0;
  if (separator.empty()) {
    out.push_back(text);
    return 1;
  }
  size_t start = 0;
  for (size_t pos; (pos = text.find(separator, start)) != std::string::npos;) {
    out.push_back(text.substr(start, pos - start));
    start = pos + separator.size();
  }
  // The rest after the last separator is added even when empty, so "a," gives "a" and "".
  out.push_back(text.substr(start));
  return out.size();
}

std::string Join(const std::vector<std::string>& items, const std::string& separator) {
  std::string result;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0)
      result += separator;
    result += items[i];
  }
  return result;
}

std::string ToLower(const std::string& text) {
  return platform::AsciiLower(text);
}

std::string ToUpper(const std::string& text) {
  std::string result = text;
  for (char& c : result) {
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 'a' + 'A');
  }
  return result;
}

bool ParseVersion(const std::string& text, std::array<int64_t, 5>& numbers) {
  std::vector<std::string> parts;
  Split(parts, text, ".");
  // "5.2" sets the first two slots only, and a sixth part is ignored.
  for (size_t i = 0; i < parts.size() && i < numbers.size(); ++i)
    numbers[i] = StringToInt(parts[i]);
  return true;
}

}  // namespace StringUtils

int CompareVersions(const std::array<int64_t, 5>& a, const std::array<int64_t, 5>& b) {
  for (size_t i = 0; i < a.size(); ++i) {
    // Compared and not subtracted, as a difference could overflow.
    if (a[i] != b[i])
      return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

std::vector<int64_t> ParseVersionNumbers(const std::string& text) {
  std::vector<std::string> parts;
  StringUtils::Split(parts, text, ".");
  std::vector<int64_t> numbers;
  numbers.reserve(parts.size());
  for (const std::string& part : parts)
    numbers.push_back(StringUtils::HexOrDecimalToInt64(part));
  return numbers;
}

int CompareVersionStrings(const std::string& a, const std::string& b) {
  const std::vector<int64_t> left = ParseVersionNumbers(a);
  const std::vector<int64_t> right = ParseVersionNumbers(b);
  // Only the shared positions are compared here: "1.2.44" against "1.2.5" is decided at the third,
  // 44 over 5. Length matters only when these are all equal.
  for (size_t i = 0; i < left.size() && i < right.size(); ++i) {
    if (left[i] != right[i])
      return left[i] < right[i] ? -1 : 1;
  }
  if (left.size() == right.size())
    return 0;
  return left.size() < right.size() ? -1 : 1;
}
