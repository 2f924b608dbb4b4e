#include "platform/net/url.h"

#include <gtest/gtest.h>

namespace platform::net {
namespace {

TEST(UrlTest, SplitsEveryPartOnce) {
  struct Case {
    const char* text;
    const char* scheme;
    const char* user;
    const char* password;
    const char* host;
    int port;  // -1: none written
    const char* path;
    const char* query;
    const char* fragment;
    uint32_t effectivePort;
    const char* origin;
  };
  const Case cases[] = {
      {"http://[::1]/x", "http", "", "", "[::1]", -1, "/x", "", "", 80, "http://[::1]"},
      {"http://[::1]:8080/x", "http", "", "", "[::1]", 8080, "/x", "", "", 8080,
       "http://[::1]:8080"},
      {"https://[fe80::1%25eth0]:443/a", "https", "", "", "[fe80::1%25eth0]", 443, "/a", "", "",
       443, "https://[fe80::1%25eth0]"},
      {"http://user:p%40ss@host.example/a%20b/c?x=1&y=2#top", "http", "user", "p%40ss",
       "host.example", -1, "/a%20b/c", "x=1&y=2", "top", 80, "http://user:p%40ss@host.example"},
      {"https://user@h:81", "https", "user", "", "h", 81, "/", "", "", 81, "https://user@h:81"},
      {"HTTPS://Host.Example/a/../b c", "https", "", "", "Host.Example", -1, "/a/../b c", "", "",
       443, "https://Host.Example"},
      {"http://127.0.0.1:8080/pkg.zip?sig=a/b", "http", "", "", "127.0.0.1", 8080, "/pkg.zip",
       "sig=a/b", "", 8080, "http://127.0.0.1:8080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Url> url = Url::Parse(c.text);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->user, c.user);
    EXPECT_EQ(url->password, c.password);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port.has_value() ? static_cast<int>(*url->port) : -1, c.port);
    EXPECT_EQ(url->path, c.path);
    EXPECT_EQ(url->query, c.query);
    EXPECT_EQ(url->fragment, c.fragment);
    EXPECT_EQ(url->effectivePort(), c.effectivePort);
    EXPECT_EQ(url->origin(), c.origin);
  }
  EXPECT_EQ(Url::Parse("http://[::1]:8080/x")->hostName(), "::1");
  EXPECT_EQ(Url::Parse("http://u:p@h/")->origin(false), "http://h");
}

TEST(UrlTest, RefusesWhatIsNoAbsoluteUrlWithAHost) {
  for (const char* text : {"", "host/path", "http://", "http://h:x/y", "http://h:70000/y",
                           "http://[::1/x", "/just/a/path"})
    EXPECT_FALSE(Url::Parse(text).has_value()) << text;
}

}  // namespace
}  // namespace platform::net
