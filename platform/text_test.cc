/*
 * Checks the text helpers with fixed examples and round trips, concentrating on the edges of the
 * accepted ranges and on input that must pass through unchanged.
 */
#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

TEST(TextTest, HexDigitsBothWays) {
  const unsigned char bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(HexText(bytes, sizeof bytes), "000fa5ff");
  EXPECT_EQ(HexText(bytes, sizeof bytes, HexCase::kUpper), "000FA5FF");
  EXPECT_EQ(HexText(bytes, 0), "");
  // Only the low four bits count: 0x1c becomes 0xc.
  EXPECT_EQ(HexDigit(0x1c), 'c');
  for (int value = 0; value < 16; ++value) {
    EXPECT_EQ(HexDigitValue(HexDigit(value)), value);
    EXPECT_EQ(HexDigitValue(HexDigit(value, HexCase::kUpper)), value);
  }
  // Several of these sit directly beside a digit or letter range, such as "/" before "0" and ":"
  // after "9".
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xe9'})
    EXPECT_EQ(HexDigitValue(c), -1) << static_cast<int>(c);
}

TEST(TextTest, PercentEscapes) {
  std::string out = "a";
  AppendPercentEscape(out, ' ');
  AppendPercentEscape(out, 0xfe);
  EXPECT_EQ(out, "a%20%FE");

  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"a%20b", "a b"}, {"%41%6a%4A", "AjJ"}, {"100%", "100%"},
      {"%4", "%4"},     {"%zz%4g", "%zz%4g"}, {"%%41", "%A"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(DecodePercentEscapesLeniently(c.in), c.out) << c.in;
  // The explicit length keeps the NUL and the "y" after it, where a plain literal would end at
  // "x".
  EXPECT_EQ(DecodePercentEscapesLeniently("x%00y"), std::string("x\0y", 3));
}

TEST(TextTest, AsciiCaseOnly) {
  EXPECT_EQ(AsciiLower("HeLLo-World_09 \xc3\x89"), "hello-world_09 \xc3\x89");
  EXPECT_TRUE(EqualsIgnoringAsciiCase("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(EqualsIgnoringAsciiCase("Basic", "Basi"));
  EXPECT_FALSE(EqualsIgnoringAsciiCase("\xc3\x89", "\xc3\xa9"));
  // These differ by 0x20, just as letter cases do, so folding by that bit alone would wrongly
  // match them.
  EXPECT_FALSE(EqualsIgnoringAsciiCase("[", "{"));
}

}  // namespace
}  // namespace platform
