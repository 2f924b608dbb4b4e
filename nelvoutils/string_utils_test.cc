/*
 * Checks the text helpers mostly through tables of input and expected result, with the failing
 * input printed in many of the checks. Where an operation has a counterpart, the tests use it:
 * Join must undo Split, and a version comparison with its sides swapped must change sign. Outputs
 * often start with an old value, to show whether a call replaces it or leaves it alone.
 */
#include "nelvoutils/string_utils.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <regex>
#include <set>

namespace StringUtils {
namespace {

TEST(StringUtilsTest, NumbersFromText) {
  // Each row puts one text through the three readers, so the differences show side by side: "0x1F"
  // is 0 for the decimal ones and 31 for the third, and "9999999999" is clamped only in the 32-bit
  // column.
  struct Case {
    const char* text;
    int32_t asInt;
    int64_t asInt64;
    int64_t hexOrDecimal;
  } cases[] = {
      {"", 0, 0, 0},
      {"abc", 0, 0, 0},
      {"42", 42, 42, 42},
      {"  \t-17xyz", -17, -17, -17},
      {"+8.5", 8, 8, 8},
      {"12 34", 12, 12, 12},
      {"0x1F", 0, 0, 31},
      {"0X1f", 0, 0, 31},
      {"0xZ", 0, 0, 0},
      {"0x", 0, 0, 0},
      {" 0x10", 0, 0, 0},   // the prefix counts only at the very start
      {"010", 10, 10, 10},  // decimal, never octal
      {"9999999999", INT32_MAX, 9999999999LL, 9999999999LL},
      {"-9999999999", INT32_MIN, -9999999999LL, -9999999999LL},
      {"99999999999999999999", INT32_MAX, INT64_MAX, INT64_MAX},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StringToInt(c.text), c.asInt) << c.text;
    EXPECT_EQ(StringToInt(std::string(c.text)), c.asInt) << c.text;
    EXPECT_EQ(StringToInt64(c.text), c.asInt64) << c.text;
    EXPECT_EQ(HexOrDecimalToInt64(c.text), c.hexOrDecimal) << c.text;
  }
  EXPECT_EQ(StringToInt(static_cast<const char*>(nullptr)), 0);
}

TEST(StringUtilsTest, NumbersToText) {
  std::string out = "old";
  // Written as a subtraction because 2147483648 does not fit an int, so the minimum cannot be a
  // plain negated int literal.
  EXPECT_TRUE(IntToString(-2147483647 - 1, out));
  EXPECT_EQ(out, "-2147483648");
  EXPECT_TRUE(Int64ToString(INT64_MAX, out));
  EXPECT_EQ(out, "9223372036854775807");
  EXPECT_TRUE(DoubleToString(2.5, out));
  EXPECT_EQ(out, "2.500000");
  // Needs 29 characters, 22 of them before the point, so the length must come from the value and
  // not from a small fixed buffer.
  EXPECT_TRUE(DoubleToString(-1e20, out));
  EXPECT_EQ(out, "-100000000000000000000.000000");
  EXPECT_EQ(ToString(int32_t{-5}), "-5");
  EXPECT_EQ(ToString(uint32_t{4000000000u}), "4000000000");
  EXPECT_EQ(ToString(int64_t{-5000000000}), "-5000000000");
  // The explicit length keeps the null byte inside the text; a detour through a C string would
  // stop after "a".
  EXPECT_EQ(ToString(std::string("a\0b", 3)), std::string("a\0b", 3));
  EXPECT_EQ(ToString(static_cast<const char*>(nullptr)), "");
  EXPECT_TRUE(AssignString("text", out));
  EXPECT_EQ(out, "text");
  EXPECT_TRUE(AssignString(static_cast<const char*>(nullptr), out));
  EXPECT_EQ(out, "");
}

TEST(StringUtilsTest, UuidsAreUpperCaseAndFresh) {
  // Stricter than IsUUID: it wants upper case, the version digit 4 and one of 8, 9, A or B at the
  // start of the fourth group, which is what GenerateUUID sets.
  const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string uuid;
    ASSERT_TRUE(GenerateUUID(uuid));
    EXPECT_TRUE(std::regex_match(uuid, form)) << uuid;
    EXPECT_TRUE(IsUUID(uuid)) << uuid;
    seen.insert(uuid);
  }
  // A set drops duplicates, so a repeated UUID would leave fewer than 100.
  EXPECT_EQ(seen.size(), 100u);
}

TEST(StringUtilsTest, OnlyTheShapeOfAUuidIsAUuid) {
  EXPECT_TRUE(IsUUID("0f8fad5b-d9cb-469f-a165-70867728950e"));
  // Some of these have the wrong length, down to a single trailing newline. Two have the right 36
  // characters and fail by content: one has its first hyphen a place too late, the other a G among
  // the digits.
  for (const char* other :
       {"", "../x", "0F8FAD5B-D9CB-469F-A165-70867728950", "{0F8FAD5B-D9CB-469F-A165-70867728950E}",
        "0F8FAD5B-D9CB-469F-A165-70867728950E/", "0F8FAD5BD-9CB-469F-A165-70867728950E",
        "0F8FAD5B-D9CB-469F-A165-7086772895G0", "0F8FAD5B-D9CB-469F-A165-70867728950E\n"})
    EXPECT_FALSE(IsUUID(other)) << other;
}

TEST(StringUtilsTest, ErrorStringNamesTheNumberAndMessage) {
  EXPECT_EQ(GetErrorString(ENOENT), std::string("Error 2 ") + std::strerror(ENOENT));
  // Set directly before the call, because -1 makes the function read the current errno.
  errno = EACCES;
  EXPECT_EQ(GetErrorString(-1), std::string("Error 13 ") + std::strerror(EACCES));
}

TEST(StringUtilsTest, ReplaceAll) {
  struct Case {
    std::string text, find, replacement, expected;
  } cases[] = {
      {"a.b.c", ".", "::", "a::b::c"},
      {"aaa", "a", "aa", "aaaaaa"},  // a replacement holding the text is not searched again
      {"abcabc", "abc", "", ""},
      {"xyz", "q", "r", "xyz"},
      {"", "a", "b", ""},
      {"%USER% and %USER%", "%USER%", "me", "me and me"},
      {"unchanged", "", "x", "unchanged"},
  };
  // Not const, since ReplaceAll edits the text of the case in place.
  for (Case& c : cases) {
    ReplaceAll(c.text, c.find, c.replacement);
    EXPECT_EQ(c.text, c.expected) << c.find;
  }
}

TEST(StringUtilsTest, SplitKeepsEmptyPiecesAndJoinUndoesIt) {
  struct Case {
    std::string text, separator;
    std::vector<std::string> expected;
  } cases[] = {
      {"", ",", {}},
      {"a", ",", {"a"}},
      {"a,b,c", ",", {"a", "b", "c"}},
      {"a,,b", ",", {"a", "", "b"}},
      {",a", ",", {"", "a"}},
      {"a,", ",", {"a", ""}},
      {",", ",", {"", ""}},
      {"a::b::", "::", {"a", "b", ""}},
      {"a:b", "", {"a:b"}},
  };
  for (const Case& c : cases) {
    // The old element must be gone afterwards, even for the empty text, which yields no pieces.
    std::vector<std::string> out = {"stale"};
    EXPECT_EQ(Split(out, c.text, c.separator), c.expected.size()) << c.text;
    EXPECT_EQ(out, c.expected) << c.text;
    if (!c.separator.empty()) {
      // Works only because empty pieces are kept: "a,,b" splits into "a", "", "b" and joins to
      // "a,,b" again.
      EXPECT_EQ(Join(out, c.separator), c.text);
    }
  }
  EXPECT_EQ(Join({}, ","), "");
}

TEST(StringUtilsTest, CaseChangesTouchOnlyAsciiLetters) {
  // The two escaped bytes are one non-ASCII letter in UTF-8 and must pass unchanged. A hex escape
  // runs on over further hex digits, so the character after it must not be one; Z and z are fine.
  EXPECT_EQ(ToLower("AbC-\xC3\x84Z_1"), "abc-\xC3\x84z_1");
  EXPECT_EQ(ToUpper("abc-\xC3\xA4z_1"), "ABC-\xC3\xA4Z_1");
}

TEST(StringUtilsTest, FivePartVersions) {
  // Filled with -1 so that untouched slots can be told from parts read as 0.
  std::array<int64_t, 5> v = {-1, -1, -1, -1, -1};
  EXPECT_TRUE(ParseVersion("5.2", v));
  EXPECT_EQ(v, (std::array<int64_t, 5>{5, 2, -1, -1, -1}));
  v = {};
  EXPECT_TRUE(ParseVersion("1.2.3.4.5.6", v));
  EXPECT_EQ(v, (std::array<int64_t, 5>{1, 2, 3, 4, 5}));
  v = {9, 9, 9, 9, 9};
  // Part by part: "x" gives 0, "0x10" stops at the x and gives 0, the empty part gives 0, "7b"
  // gives 7, and the fifth slot keeps its 9.
  EXPECT_TRUE(ParseVersion("x.0x10..7b", v));  // parts are read as leading decimals
  EXPECT_EQ(v, (std::array<int64_t, 5>{0, 0, 0, 7, 9}));

  struct Case {
    std::array<int64_t, 5> a, b;
    int expected;
  } cases[] = {
      {{1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}, 0},
      {{1, 2, 3, 4, 5}, {1, 2, 3, 4, 6}, -1},
      {{2, 0, 0, 0, 0}, {1, 9, 9, 9, 9}, 1},
      {{-1, 0, 0, 0, 0}, {0, 0, 0, 0, 0}, -1},  // signed
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.expected);
    // Swapping the sides must flip the sign, which also covers the opposite branch for each row.
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.expected);
  }
}

TEST(StringUtilsTest, VersionStrings) {
  // The same kind of text read with hexadecimal allowed: "0x1F" is 31, "x" is 0, and a sign is
  // accepted.
  EXPECT_EQ(ParseVersionNumbers("10.0x1F.x.-2"), (std::vector<int64_t>{10, 31, 0, -2}));
  EXPECT_EQ(ParseVersionNumbers(""), std::vector<int64_t>{});
  struct Case {
    const char* a;
    const char* b;
    int expected;
  } cases[] = {
      {"1.2.44", "1.2.5", 1},                      // numbers, not texts
      {"10.15.7", "10.15.7", 0}, {"1.0", "1", 1},  // an extra part makes a version greater
      {"10.15", "10.15.0", -1},  {"", "0", -1},       {"", "", 0},
      {"1.beta", "1.0", 0},  // a part that is no number counts as 0
      {"0x10", "15", 1},         {"9.9.9", "10", -1},
  };
  // Rows worth knowing: "0x10" is 16 and so above "15", and the empty text has no parts at all,
  // which puts it below "0".
  for (const Case& c : cases) {
    EXPECT_EQ(CompareVersionStrings(c.a, c.b), c.expected) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareVersionStrings(c.b, c.a), -c.expected) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace StringUtils
