/*
 * Runs the URL helpers over tables of inputs and expected results, one loop per table, with the
 * input streamed into failure messages to identify the row. The loops work on copies or fresh
 * outputs, so the original row stays available to show that a refused call changed nothing.
 */
#include "nelvoutils/url_utils.h"

#include <gtest/gtest.h>

namespace StringUtils {
namespace {

TEST(UrlUtilsTest, EncodeKeepsOnlyUnreservedCharacters) {
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"", ""},
      {"AZaz09-_.!~*'()", "AZaz09-_.!~*'()"},
      {":/?#[]@$&+,;= ", "%3A%2F%3F%23%5B%5D%40%24%26%2B%2C%3B%3D%20"},
      {"\"<>\\^`{|}%", "%22%3C%3E%5C%5E%60%7B%7C%7D%25"},
      {"a\tb\n", "a%09b%0A"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf%C3%A9%20%E2%82%AC"},
      {"{\"ac\":\"x\"}", "%7B%22ac%22%3A%22x%22%7D"},
  };
  // Both directions run on the same copy, so a row passes only when the encoded form is exact and
  // also decodes back to the original.
  for (Case& c : cases) {
    std::string text = c.text;
    EXPECT_TRUE(URLEncode(text)) << c.text;
    EXPECT_EQ(text, c.expected);
    EXPECT_TRUE(URLDecode(text));
    EXPECT_EQ(text, c.text);
  }
}

TEST(UrlUtilsTest, EncodeRefusesTextThatIsNotUtf8) {
  // In order: a lead byte with nothing after it, a byte UTF-8 never uses, an overlong form of "/",
  // the surrogate U+D800, and U+110000, just past the last code point.
  for (std::string bad : {"\xC3", "a\xFF", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
    std::string text = bad;
    EXPECT_FALSE(URLEncode(text));
    EXPECT_EQ(text, bad);
  }
}

TEST(UrlUtilsTest, DecodeReplacesEscapesOrFailsWithoutChange) {
  struct Case {
    std::string text;
    bool ok;
    std::string expected;
  } cases[] = {
      {"", true, ""},
      {"a%20b", true, "a b"},
      {"a+b", true, "a+b"},  // "+" is not a space here
      {"%41%6a%6A", true, "Ajj"},
      {"%25%32%30", true, "%20"},  // decoded once only
      {"caf%C3%A9", true, "caf\xC3\xA9"},
      {"100%", false, ""},
      {"%4", false, ""},
      {"%zz", false, ""},
      {"%G1", false, ""},
      {"%C3", false, ""},  // decodes to a broken UTF-8 sequence
      {"%FF%FE", false, ""},
      {"raw\xFF", false, ""},  // not UTF-8 to begin with
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(URLDecode(text), c.ok) << c.text;
    // Failing rows leave `expected` blank, because a refused call is compared with its own input
    // instead.
    EXPECT_EQ(text, c.ok ? c.expected : c.text) << c.text;

    // The preset text shows that a failure keeps the target and a success replaces it instead of
    // appending.
    std::string out = "target";
    EXPECT_EQ(URLDecodeTo(c.text.c_str(), out), c.ok) << c.text;
    EXPECT_EQ(out, c.ok ? c.expected : "target") << c.text;
  }
  std::string out = "target";
  EXPECT_FALSE(URLDecodeTo(nullptr, out));
  EXPECT_EQ(out, "target");
}

TEST(UrlUtilsTest, QueryParameters) {
  using Map = std::map<std::string, std::string>;
  // In the last row only the first "?" opens the query. The piece "x=1?y=2" is then cut at both
  // "=", giving key "x" and value "1?y", and the "2" is dropped.
  struct Case {
    std::string url;
    Map expected;
  } cases[] = {
      {"https://h/p", {}},
      {"https://h/p?", {}},
      {"https://h/p?a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"https://h/p?a=1&a=2", {{"a", "2"}}},     // a later key wins
      {"https://h/p?flag&a=x=y", {{"a", "x"}}},  // no "=": skipped; after a second "=": dropped
      {"https://h/p?a=&=v", {{"a", ""}, {"", "v"}}},
      {"https://h/p?a=1#frag", {{"a", "1#frag"}}},  // the fragment stays in the last value
      {"https://h/p?a=%20", {{"a", "%20"}}},        // no decoding
      {"?x=1?y=2", {{"x", "1?y"}}},
  };
  for (const Case& c : cases) {
    Map out;
    EXPECT_TRUE(ParseURLQueryParameters(c.url, out)) << c.url;
    EXPECT_EQ(out, c.expected) << c.url;
  }
  Map kept = {{"k", "v"}};
  EXPECT_FALSE(ParseURLQueryParameters("", kept));
  EXPECT_TRUE(ParseURLQueryParameters("https://h/?a=1", kept));
  EXPECT_EQ(kept, (Map{{"a", "1"}, {"k", "v"}}));  // added to, not cleared
}

TEST(UrlUtilsTest, AppendParametersBeforeTheFragment) {
  // The map sorts "mv" before "mv2", so the expected URLs show key order, not the order written
  // here.
  const std::map<std::string, std::string> mv = {{"mv2", "tvdc"}, {"mv", "product"}};
  struct Case {
    std::string url, expected;
  } cases[] = {
      {"https://h/p", "https://h/p?mv=product&mv2=tvdc"},
      {"https://h/p?x=1", "https://h/p?x=1&mv=product&mv2=tvdc"},
      {"https://h/p#top", "https://h/p?mv=product&mv2=tvdc#top"},
      {"https://h/p?x=1#a#b", "https://h/p?x=1&mv=product&mv2=tvdc#a#b"},
      {"https://h/p?", "https://h/p?mv=product&mv2=tvdc"},
      {"https://h/p?flag", "https://h/p?flag&mv=product&mv2=tvdc"},
      {"https://h/p?x=1&", "https://h/p?x=1&mv=product&mv2=tvdc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AppendURLQueryParameters(c.url, mv), c.expected) << c.url;
  }
  EXPECT_EQ(AppendURLQueryParameters("https://h/p?x=1#f", {}), "https://h/p?x=1#f");
  // The space and "&" come out raw, so a caller that needs them escaped has to encode keys and
  // values first.
  EXPECT_EQ(AppendURLQueryParameters("https://h/", {{"a b", "c&d"}}), "https://h/?a b=c&d");
}

}  // namespace
}  // namespace StringUtils
