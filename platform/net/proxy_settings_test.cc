/*
 * Checks exclusion matching, the choice of proxy by scheme, and reading from the environment. Only
 * the last test goes through Read(); the others build their inputs directly and do not depend on
 * the machine's variables. That last test changes the process environment and leaves it changed,
 * so a later test calling Read() must set its own values.
 */
#include "platform/net/proxy_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace platform::net {
namespace {

TEST(ProxySettings, ExclusionList) {
  // The list ",,": yields only empty entries, which are skipped and so exclude nothing.
  struct Case {
    const char* host;
    const char* list;
    bool excluded;
  } cases[] = {
      {"127.0.0.1", "localhost,127.0.0.1", true},
      {"a.example.com", ".example.com", true},
      {"a.example.com", "example.com", true},
      {"EXAMPLE.com", " example.COM ", true},
      {"badexample.com", "example.com", false},
      {"example.com.evil", "example.com", false},
      {"anything", "*", true},
      {"host", "", false},
      {"host", ",,", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(HostExcluded(c.host, c.list), c.excluded) << c.host << " in [" << c.list << "]";
}

TEST(ProxySettings, ProxyChosenByScheme) {
  ProxySettings settings{
      .httpProxy = "http://p1:3128", .httpsProxy = "p2:8080", .noProxy = "internal.example"};
  EXPECT_EQ(settings.ProxyFor("http://host/x"), "http://p1:3128");
  // ProxyFor() compares with lower-case "https", so this also relies on parsing to lower the
  // scheme.
  EXPECT_EQ(settings.ProxyFor("HTTPS://user@host:443/x"), "p2:8080");
  EXPECT_EQ(settings.ProxyFor("https://svc.internal.example/"), "");
  EXPECT_EQ(ProxySettings{}.ProxyFor("http://host/"), "");
}

TEST(ProxySettings, TheNoProxyListSeesTheUrlsHost) {
  const ProxySettings settings{
      .httpProxy = "p:1", .httpsProxy = "p:2", .noProxy = "host.example,::1"};
  EXPECT_EQ(settings.ProxyFor("https://u:p@Host.Example:8443/a?b"), "");
  // The list holds "::1" without brackets, so this matches only if the parsed host has lost them.
  EXPECT_EQ(settings.ProxyFor("http://[::1]:80/"), "");
  EXPECT_EQ(settings.ProxyFor("http://[::1]/x"), "");
  EXPECT_EQ(settings.ProxyFor("http://u@other.example/"), "p:1");
}

TEST(ProxySettings, ReadAgainSeesChanges) {
  setenv("http_proxy", "127.0.0.1:1111", 1);
  // A non-empty https_proxy would win, and the capitalised fallback would not be reached.
  unsetenv("https_proxy");
  setenv("HTTPS_PROXY", "127.0.0.1:2222", 1);
  setenv("HTTP_PROXY", "127.0.0.1:9999", 1);  // never read
  setenv("no_proxy", "a.example", 1);
  ProxySettings first = ProxySettings::Read();
  EXPECT_EQ(first.httpProxy, "127.0.0.1:1111");
  EXPECT_EQ(first.httpsProxy, "127.0.0.1:2222");
  EXPECT_EQ(first.noProxy, "a.example");

  unsetenv("http_proxy");
  // HTTPS_PROXY still holds port 2222 here, so getting 3333 shows that the lower-case name takes
  // precedence.
  setenv("https_proxy", "127.0.0.1:3333", 1);
  ProxySettings second = ProxySettings::Read();
  EXPECT_EQ(second.httpProxy, "");
  EXPECT_EQ(second.httpsProxy, "127.0.0.1:3333");
  EXPECT_EQ(first.httpProxy, "127.0.0.1:1111");  // a snapshot
}

}  // namespace
}  // namespace platform::net
