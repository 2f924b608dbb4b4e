/*
 * Pins down the header lists built for a request and the reading of an authorization result URL.
 * The builders append name and value pairs to a list the caller owns, so the tests compare
 * positions as well as contents. The first test also reads two shared objects, the library context
 * and the session identifier, and compares the headers with what those return.
 */
#include "signin/foundation/request_headers.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "signin/foundation/kvl_lib_context.h"
#include "signin/foundation/session_id.h"
#include "signin/foundation/testing/app_config.h"

namespace talvo::kvl::internal {
namespace {

// Drops the values so that one assertion can compare the whole order; the values need separate
// checks because the request id differs from call to call.
std::vector<std::string> Names(const StringPairList& headers) {
  std::vector<std::string> names;
  for (const auto& [name, value] : headers)
    names.push_back(name);
  return names;
}

TEST(RequestHeadersTest, CommonHeadersInOrderWithAFreshRequestId) {
  // The configuration must be set before the headers are built, since the expected User-Agent text
  // is read from it.
  KvlLibContext::GetInstance()->SetAppConfig(testing::AppConfigFor(kKvlEnvironmentStage));
  const std::string userAgent = KvlLibContext::GetInstance()->GetAppConfig()->GetUserAgent();
  // A list that already holds an entry shows that the builder appends: 1 kept entry and 6 common
  // ones make 7.
  StringPairList headers{{"Kept", "in front"}};
  BuildCommonHeaders(headers, "K", "", "");
  ASSERT_EQ(headers.size(), 7u);
  EXPECT_EQ(Names(headers),
            (std::vector<std::string>{"Kept", "X-Api-Key", "X-Request-Id", "Content-Type", "Accept",
                                      "X-Session-Id", "User-Agent"}));
  EXPECT_EQ(headers[1].second, "K");
  // The match covers the whole value: the prefix and then exactly 36 characters, whatever they
  // are.
  EXPECT_TRUE(std::regex_match(headers[2].second, std::regex("Req-Id-.{36}"))) << headers[2].second;
  EXPECT_EQ(headers[3].second, "application/json");
  EXPECT_EQ(headers[4].second, "application/json");
  EXPECT_EQ(headers[5].second, GetSessionId()->GetValue());
  EXPECT_EQ(headers[6].second, userAgent);

  StringPairList again;
  // This list starts empty, so every index is one lower than above: the request id is at 1, not 2.
  // The content types passed here take the place of the "application/json" that empty arguments
  // gave.
  BuildCommonHeaders(again, "K", "text/plain", "text/html");
  EXPECT_NE(again[1].second, headers[2].second);
  EXPECT_EQ(again[2].second, "text/plain");
  EXPECT_EQ(again[3].second, "text/html");
}

TEST(RequestHeadersTest, AuthorizedHeaders) {
  StringPairList plain;
  BuildAuthorizedHeaders(plain, "T", "K", {});
  EXPECT_EQ(Names(plain),
            (std::vector<std::string>{"Authorization", "X-Api-Key", "X-Request-Id", "Content-Type",
                                      "Accept", "X-Session-Id", "User-Agent"}));
  EXPECT_EQ(plain[0].second, "Bearer T");
  EXPECT_EQ(plain[6].second, "");  // no configuration yet: no User-Agent text

  StringPairList extra;
  // Extra headers replace the common set. The result is the leading Authorization, which takes the
  // value "A" instead of "Bearer T", followed by both extras, so 1 + 2 = 3 and "A" appears twice.
  BuildAuthorizedHeaders(extra, "T", "K", {{"Authorization", "A"}, {"N", "B"}});
  ASSERT_EQ(extra.size(), 3u);
  EXPECT_EQ(extra[0], (std::pair<std::string, std::string>{"Authorization", "A"}));
  // Leaves out the leading entry, so that the search for Authorization must find the second copy.
  // The extras are searched for because their order is not fixed here.
  StringPairList rest(extra.begin() + 1, extra.end());
  EXPECT_NE(std::find(rest.begin(), rest.end(), std::pair<std::string, std::string>{"N", "B"}),
            rest.end());
  EXPECT_NE(std::find(rest.begin(), rest.end(),
                      std::pair<std::string, std::string>{"Authorization", "A"}),
            rest.end());

  StringPairList emptyAuthorization;
  // An empty Authorization among the extras does not displace the bearer text. With an empty token
  // that text is "Bearer " with its trailing space, and the extra still counts towards the size of
  // 2.
  BuildAuthorizedHeaders(emptyAuthorization, "", "K", {{"Authorization", ""}});
  EXPECT_EQ(emptyAuthorization[0].second, "Bearer ");
  EXPECT_EQ(emptyAuthorization.size(), 2u);
}

TEST(RequestHeadersTest, ResultUrls) {
  // Code 0 goes with a replaced token; every other code must leave "old" in place. Codes 1 to 6
  // each stand for one exact, case-sensitive error name, and 7 covers the rest: an unknown error,
  // no token, an empty one, or one that stands only in the fragment.
  const struct {
    const char* url;
    int32_t code;
    const char* token;
  } cases[] = {
      {"https://x.example/cb?device_token=abc&state=1", 0, "abc"},
      {"https://x.example/cb?device_token=abc#frag", 0, "abc"},
      {"https://x.example/cb?xdevice_token=1&device_token=abc", 0, "abc"},  // whole names only
      {"https://x.example/cb?xdevice_token=1", 7, "old"},
      {"https://x.example/cb?device_token=", 7, "old"},
      {"https://x.example/cb#device_token=abc", 7, "old"},
      {"https://x.example/cb?error=access_denied", 1, "old"},
      {"https://x.example/cb?a=b&error=invalid_request", 2, "old"},
      {"https://x.example/cb?error=invalid_client", 3, "old"},
      {"https://x.example/cb?error=unauthorized_client", 4, "old"},
      {"https://x.example/cb?error=unsupported_grant_type", 5, "old"},
      {"https://x.example/cb?error=invalid_scope", 6, "old"},
      {"https://x.example/cb?error=Access_Denied", 7, "old"},
      {"https://x.example/cb?error=server_error", 7, "old"},
      {"https://x.example/cb?state=1", 7, "old"},
  };
  for (const auto& c : cases) {
    std::string token = "old";
    EXPECT_EQ(ParseAuthorizationResultUrl(c.url, token), c.code) << c.url;
    EXPECT_EQ(token, c.token) << c.url;
  }
  // The value comes back raw: "%20" is not decoded, and the text is split at the first "=" so that
  // "a=1=2" gives "1=2". A missing name gives an empty text.
  EXPECT_EQ(GetUrlParameter("http://h/p?a=1&b=x%20y&c", "b"), "x%20y");
  EXPECT_EQ(GetUrlParameter("http://h/p?a=1=2", "a"), "1=2");
  EXPECT_EQ(GetUrlParameter("http://h/p?a=1", "c"), "");
}

}  // namespace
}  // namespace talvo::kvl::internal
