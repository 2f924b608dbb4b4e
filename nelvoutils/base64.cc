/*
 * Converts bytes to base64 and back through 24-bit groups: three bytes on one side, four 6-bit
 * values on the other. Decoding first filters the input, then checks and decodes group by group
 * into a temporary buffer, so the caller's outputs change only once the whole input has passed.
 */
#include "nelvoutils/base64.h"

#include <algorithm>
#include <vector>

#include "nelvoutils/log_levels.h"
#include "nelvoutils/nelvo_log.h"

namespace StringUtils {
namespace {

// The index is the 6-bit value; Sextet is the inverse and must stay in step.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of a collected character; "=" and the non-alphabet bytes between
// "0" and "z" count as 0.
uint32_t Sextet(char c) {
  if (c >= 'A' && c <= 'Z')
    return static_cast<uint32_t>(c - 'A');
  if (c >= 'a' && c <= 'z')
    return static_cast<uint32_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9')
    return static_cast<uint32_t>(c - '0' + 52);
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return 0;
}

// The range from "0" to "z" includes "=", so padding survives the filter and reaches the group
// check.
bool Collected(char c) {
  return c == '+' || c == '/' || (c >= '0' && c <= 'z');
}

}  // namespace

bool utilEncodeDataInBase64(const uint8_t* data, size_t length, std::string& out,
                            nelvo::Logger* logger) {
  if (data == nullptr || length == 0) {
    nelvo::UtilityLog(logger, nelvo::kLogWarn, "StringUtils",
                      "Invalid arguments to utilEncodeDataInBase64.");
    return false;
  }
  // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out.reserve(out.size() + (length + 2) / 3 * 4);
  for (size_t i = 0; i < length; i += 3) {
    const size_t left = length - i;
    // "abc" packs to 0x616263, which splits into 24, 22, 9 and 35: "YWJj".
    uint32_t group = static_cast<uint32_t>(data[i]) << 16;
    if (left > 1)
      group |= static_cast<uint32_t>(data[i + 1]) << 8;
    if (left > 2)
      group |= data[i + 2];
    out += kAlphabet[(group >> 18) & 0x3f];
    out += kAlphabet[(group >> 12) & 0x3f];
    out += left > 1 ? kAlphabet[(group >> 6) & 0x3f] : '=';
    out += left > 2 ? kAlphabet[group & 0x3f] : '=';
  }
  return true;
}

bool utilDecodeBase64Data(const char* text, size_t length, std::unique_ptr<uint8_t[]>& out,
                          size_t& outLength, nelvo::Logger* logger) {
  if (text == nullptr || length == 0) {
    nelvo::UtilityLog(logger, nelvo::kLogWarn, "StringUtils",
                      "Invalid arguments to utilDecodeBase64Data.");
    return false;
  }
  std::string collected;
  for (size_t i = 0; i < length && text[i] != '\0'; ++i) {
    if (Collected(text[i]))
      collected += text[i];
  }
  std::vector<uint8_t> bytes;
  // An empty collection passes too, and gives success with length 0.
  bool ok = collected.size() % 4 == 0;
  bytes.reserve(collected.size() / 4 * 3);
  for (size_t i = 0; ok && i < collected.size(); i += 4) {
    const char* g = collected.data() + i;
    // One byte needs 12 bits, so the first two characters can never be padding; "YQ==" passes,
    // "YW=j" does not.
    if (g[0] == '=' || g[1] == '=' || (g[2] == '=' && g[3] != '=')) {
      ok = false;
      break;
    }
    const uint32_t group =
        Sextet(g[0]) << 18 | Sextet(g[1]) << 12 | Sextet(g[2]) << 6 | Sextet(g[3]);
    // For "YQ==" the group is 0x610000 and only this byte, "a", is kept.
    bytes.push_back(static_cast<uint8_t>(group >> 16));
    if (g[2] != '=')
      bytes.push_back(static_cast<uint8_t>(group >> 8));
    if (g[3] != '=')
      bytes.push_back(static_cast<uint8_t>(group));
  }
  if (!ok) {
    nelvo::UtilityLog(logger, nelvo::kLogWarn, "StringUtils", "Failed to decode from base 64.");
    return false;
  }
  outLength = bytes.size();
  // With no bytes, `out` keeps whatever it held.
  if (!bytes.empty()) {
    out = std::make_unique<uint8_t[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), out.get());
  }
  return true;
}

}  // namespace StringUtils
