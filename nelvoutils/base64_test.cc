/*
 * Fixes the exact text the encoder gives, which irregular inputs the decoder accepts, and what
 * failures leave behind. Two helpers wrap the pointer-and-length calls in strings, so most cases
 * are rows of a table; the remaining tests call the functions directly where buffers, lengths or
 * log lines matter.
 */
#include "nelvoutils/base64.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "nelvoutils/log_levels.h"
#include "testbed/support/log_capture.h"

namespace StringUtils {
namespace {

// `out` is taken by value as the starting text, which lets a test see that encoding appends.
std::string Encode(const std::string& bytes, std::string out = "") {
  EXPECT_TRUE(
      utilEncodeDataInBase64(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), out));
  return out;
}

// The decoded bytes, or "FAIL".
std::string Decode(const std::string& text) {
  std::unique_ptr<uint8_t[]> buffer;
  // No case here decodes to this length, so a success that left it unset would show.
  size_t length = 12345;
  if (!utilDecodeBase64Data(text.c_str(), text.size(), buffer, length))
    return "FAIL";
  // Zero bytes must come without a buffer; the odd text makes the comparison fail otherwise.
  if (length == 0)
    return buffer ? "BUFFER FOR NOTHING" : "";
  return std::string(reinterpret_cast<const char*>(buffer.get()), length);
}

TEST(Base64Test, EncodesWithPaddingAndAppends) {
  struct Case {
    std::string bytes, expected;
  } cases[] = {
      {"abc", "YWJj"},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abcd", "YWJjZA=="},
      {std::string("\xfb\xff\x00", 3), "+/8A"},
      {"The quick brown fox", "VGhlIHF1aWNrIGJyb3duIGZveA=="},
  };
  // Each row is checked both ways. The bytes fb ff 00 split into 62, 63, 60 and 0, which covers
  // "+" and "/"; their explicit length of 3 keeps the zero byte.
  for (const Case& c : cases) {
    EXPECT_EQ(Encode(c.bytes), c.expected);
    EXPECT_EQ(Decode(c.expected), c.bytes);
  }
  EXPECT_EQ(Encode("abc", "prefix:"), "prefix:YWJj");
}

TEST(Base64Test, DecodesLeniently) {
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"YWJj\r\nZA==\n", "abcd"},      // line ends are skipped
      {" Y W J j ", "abc"},            // so is white space
      {"YW-Jj", "abc"},                // and "-", which is outside "0".."z"
      {"YW\x01Jj", "abc"},             // and control bytes
      {"@@@@", std::string(3, '\0')},  // in-range bytes outside the alphabet count as 0
      {"YQ==YWI=", "aab"},             // a group after a padded group is still decoded
      {"YWJ", "FAIL"},                 // not whole groups of four
      {"YWJjZ", "FAIL"},
      {"Y=Jj", "FAIL"},  // "=" second
      {"=WJj", "FAIL"},  // "=" first
      {"YW=j", "FAIL"},  // "=" third without "=" fourth
      {"\n\n", ""},      // nothing collected: no bytes
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Decode(c.text), c.expected) << c.text;
  }
}

TEST(Base64Test, ReadsNoFurtherThanZeroByteOrLength) {
  const char text[] = "YWJj\0YWJj";
  std::unique_ptr<uint8_t[]> buffer;
  size_t length = 0;
  // The length passed is 9, zero byte included. Reading past that byte would collect eight
  // characters and give 6 bytes instead of 3.
  ASSERT_TRUE(utilDecodeBase64Data(text, sizeof text - 1, buffer, length));
  EXPECT_EQ(length, 3u);
  // A length that ends inside a group leaves that group incomplete.
  const char unterminated[4] = {'Y', 'W', 'J', 'j'};
  // The array has no terminator, so only the length stops the reading.
  EXPECT_FALSE(utilDecodeBase64Data(unterminated, 3, buffer, length));
  ASSERT_TRUE(utilDecodeBase64Data(unterminated, 4, buffer, length));
  EXPECT_EQ(std::memcmp(buffer.get(), "abc", 3), 0);
}

TEST(Base64Test, FailuresWarnAndLeaveOutputsAlone) {
  // Must exist before the failing calls, whose warnings it collects.
  testsupport::LogCapture capture;
  std::string out = "kept";
  EXPECT_FALSE(utilEncodeDataInBase64(nullptr, 3, out));
  EXPECT_FALSE(utilEncodeDataInBase64(reinterpret_cast<const uint8_t*>("a"), 0, out));
  EXPECT_EQ(out, "kept");

  std::unique_ptr<uint8_t[]> buffer;
  // An arbitrary nonzero start value, so that a reset to 0 on failure would be noticed.
  size_t length = 7;
  EXPECT_FALSE(utilDecodeBase64Data(nullptr, 4, buffer, length));
  EXPECT_FALSE(utilDecodeBase64Data("YWJj", 0, buffer, length));
  EXPECT_FALSE(utilDecodeBase64Data("Y=Jj", 4, buffer, length));
  EXPECT_EQ(length, 7u);
  EXPECT_EQ(buffer, nullptr);

  const auto& lines = testsupport::LogCapture::lines();
  // One warning per failing call, in call order: 0 and 1 from the encoder, 2 and 3 for bad decoder
  // arguments, 4 for the malformed group.
  ASSERT_EQ(lines.size(), 5u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, nelvo::kLogWarn);
    EXPECT_EQ(line.subComponent, "StringUtils");
  }
  EXPECT_EQ(lines[0].message, "Invalid arguments to utilEncodeDataInBase64.");
  EXPECT_EQ(lines[2].message, "Invalid arguments to utilDecodeBase64Data.");
  EXPECT_EQ(lines[4].message, "Failed to decode from base 64.");
}

}  // namespace
}  // namespace StringUtils
