/*
 * Tests for the string helpers and for the Base64 and hash functions of the encoding utilities.
 * Most cases are tables of input and expected output, and a failing row prints its input. Several
 * tests pass in a target that already holds text or pairs, which shows whether a function appends,
 * replaces or leaves it alone. Two small helpers at file level turn byte values into strings and
 * strings into the byte pointers the encoders take.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "signin/foundation/encoding_utils.h"
#include "signin/foundation/signin_string_utils.h"

namespace talvo::kvl::internal {
namespace {

using Tokens = std::vector<std::string>;

TEST(StringUtilsTest, SplitStringKeepsLeadingAndInnerEmptyTokensOnly) {
  const struct {
    const char* text;
    const char* pattern;
    Tokens tokens;
  } cases[] = {
      {"a,b,", ",", {"a", "b"}},
      {",a", ",", {"", "a"}},
      {"a,,b", ",", {"a", "", "b"}},
      {"abc", ",", {"abc"}},
      {"", ",", {""}},
      {",", ",", {""}},
      {"h.p.s", "\\.", {"h", "p", "s"}},
      {"a1b22c", "[0-9]+", {"a", "b", "c"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SplitString(c.text, c.pattern), c.tokens) << c.text << " at " << c.pattern;
  // An unclosed group is not a valid expression, so the exception comes from building the regex,
  // before any text is searched.
  EXPECT_THROW(SplitString("abc", "("), std::regex_error);
}

TEST(StringUtilsTest, ParseQueryStringTakesOnlyWholePairsUndecoded) {
  // The pair already in the list must survive, which shows that parsing appends. Of the four
  // pieces, "b" gives one token and "c=2=3" gives three, so both are dropped; "=4" gives an empty
  // name and "4" and is kept.
  StringPairList pairs{{"keep", "me"}};
  EXPECT_TRUE(ParseQueryString("a=1&b&c=2=3&=4", &pairs));
  EXPECT_EQ(pairs, (StringPairList{{"keep", "me"}, {"a", "1"}, {"", "4"}}));

  StringPairList raw;
  EXPECT_TRUE(ParseQueryString("a=%41", &raw));
  EXPECT_EQ(raw, (StringPairList{{"a", "%41"}}));

  StringPairList none;
  EXPECT_TRUE(ParseQueryString("", &none));
  EXPECT_TRUE(none.empty());
  EXPECT_FALSE(ParseQueryString("a=1", nullptr));
}

TEST(StringUtilsTest, BuildQueryStringEncodesAndAppends) {
  // The blank and the "&" sit inside a name and a value, so they must come out as "+" and "%26"; a
  // bare "&" would read as a separator. The empty value still gets its "=".
  const StringPairList pairs{{"a b", "x&y"}, {"k", ""}};
  std::string query;
  EXPECT_TRUE(BuildQueryString(&pairs, query));
  EXPECT_EQ(query, "a+b=x%26y&k=");

  std::string more = "first=1";
  EXPECT_TRUE(BuildQueryString(&pairs, more));
  EXPECT_EQ(more, "first=1&a+b=x%26y&k=");

  std::string untouched = "q";
  EXPECT_FALSE(BuildQueryString(nullptr, untouched));
  EXPECT_EQ(untouched, "q");
}

TEST(StringUtilsTest, CompareNoCaseLeavesTheCallersTexts) {
  const std::string first = "SyncAuth";
  const std::string second = "syncauth";
  EXPECT_TRUE(CompareNoCase(first, second));
  EXPECT_EQ(first, "SyncAuth");
  EXPECT_FALSE(CompareNoCase("SyncAuth", "SyncAuthX"));
  EXPECT_FALSE(CompareNoCase("\xC9", "\xE9"));  // only ASCII letters fold
}

// Takes unsigned values because a braced 0xFB would be a narrowing error where char is signed.
// Appending one char at a time also keeps zero bytes, at which a string literal would end.
std::string Bytes(std::initializer_list<unsigned> values) {
  std::string out;
  for (unsigned v : values)
    out += static_cast<char>(v);
  return out;
}

// The pointer borrows the string's buffer. In calls such as Data("abc") the temporary string lives
// until the whole expression ends, long enough for the encoder; a stored pointer would dangle.
const unsigned char* Data(const std::string& text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

TEST(EncodingTest, Base64EncodesBothAlphabets) {
  EXPECT_EQ(Base64Encode(Data("abc"), 3), "YWJj");
  EXPECT_EQ(Base64Encode(Data("ab"), 2), "YWI=");
  EXPECT_EQ(Base64Encode(Data("a"), 1), "YQ==");
  EXPECT_EQ(Base64Encode(Data(""), 0), "");
  EXPECT_EQ(Base64Encode(Data("abc"), -1), "");
  // These bits split into 62, 63 and 60, so the result holds both characters in which the two
  // alphabets differ.
  const std::string fbff = Bytes({0xFB, 0xFF});
  EXPECT_EQ(Base64Encode(Data(fbff), 2), "+/8=");
  EXPECT_EQ(Base64UrlEncode(Data(fbff), 2, false), "-_8");
  EXPECT_EQ(Base64UrlEncode(Data(fbff), 2, true), "-_8=");
  EXPECT_EQ(Base64UrlEncode(Data("a"), 1, true), "YQ==");
}

// In the blank and newline rows the four characters count as 24, 0, 22 and 8, which pack into
// 0x600588 and give the three bytes expected.
TEST(EncodingTest, Base64DecodeFollowsItsPaddingRules) {
  const struct {
    std::string text;
    std::string bytes;
  } cases[] = {
      {"YWI=", "ab"},
      {"YWI", "ab"},
      {"YQ==", "a"},
      {"YQ", "a"},
      {"YWJj", "abc"},
      {"YWJjZ", "abc"},  // a lone fifth character is dropped
      {"Y", ""},
      {"", ""},
      {"YWI=x", ""},  // "=" near the end but not a multiple of 4
      {"-_8", Bytes({0xFB, 0xFF})},
      {"+/8", Bytes({0xFB, 0xFF})},
      {"AAA=", std::string(2, '\0')},
      {"Y WI", Bytes({0x60, 0x05, 0x88})},  // a blank counts as 0, it is not skipped
      {"Y\nWI", Bytes({0x60, 0x05, 0x88})},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Base64Decode(c.text), c.bytes) << c.text;
}

TEST(EncodingTest, Base64RoundTripsEveryByte) {
  std::string all;
  for (int i = 0; i < 256; ++i)
    all += static_cast<char>(i);
  // Covers all three remainders of a division by 3 at both ends of the range (254 leaves 2, 255
  // leaves 0, 256 leaves 1), so each padding form is tried on short and long input.
  for (size_t length : {0u, 1u, 2u, 3u, 254u, 255u, 256u}) {
    const std::string part = all.substr(0, length);
    EXPECT_EQ(Base64Decode(Base64Encode(Data(part), static_cast<int32_t>(length))), part);
    EXPECT_EQ(Base64Decode(Base64UrlEncode(Data(part), length, false)), part);
  }
}

TEST(EncodingTest, HashesAreLowerCaseHex) {
  const struct {
    HashKind kind;
    const char* digest;
  } cases[] = {
      {kHashSha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {kHashSha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {kHashSha512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const auto& c : cases) {
    std::string digest;
    EXPECT_TRUE(GetHashOfString(c.kind, "abc", digest));
    EXPECT_EQ(digest, c.digest);
  }
  // Empty text is refused rather than given the digest of zero bytes, and no refused call may
  // touch the target.
  std::string untouched = "before";
  EXPECT_FALSE(GetHashOfString(kHashSha256, "", untouched));
  EXPECT_FALSE(GetHashOfString(static_cast<HashKind>(3), "abc", untouched));
  EXPECT_FALSE(GetHashOfString(static_cast<HashKind>(-1), "abc", untouched));
  EXPECT_EQ(untouched, "before");
}

}  // namespace
}  // namespace talvo::kvl::internal
