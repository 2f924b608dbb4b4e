/*
 * Checks the origin rules with tables of inputs and expected answers, where nullopt stands for
 * "keep the header" or "no mapping". The local origin is assembled from the constants of
 * local_resources.h, while the rules carry their own spelling of it, so these tests also fail when
 * the two drift apart.
 */
#include "platform/web_view/origin_rule.h"

#include <gtest/gtest.h>

#include "platform/web_view/local_resources.h"

namespace platform::web {
namespace {

// Covers each reason to replace the header and the cases that keep it. The local origin must match
// whole (with an "x" added it stays), whereas "file:" counts anywhere in the text, and an empty
// configured origin changes nothing.
TEST(OriginRuleTest, LocalAndMissingOriginsBecomeTheConfiguredOne) {
  const std::string configured = "https://installer.example";
  const std::string local = std::string(kLocalScheme) + "://" + kLocalHost;
  struct Case {
    std::optional<std::string> current;
    std::string configured;
    std::optional<std::string> expected;
  } cases[] = {
      {std::nullopt, configured, configured},
      {"file://", configured, configured},
      {"null file://x", configured, configured},
      {local, configured, configured},
      {"https://other.example", configured, std::nullopt},
      {"null", configured, std::nullopt},
      {local + "x", configured, std::nullopt},
      {std::nullopt, "", std::nullopt},
      {"file://", "", std::nullopt},
      {local, "", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(OriginFor(c.current, c.configured), c.expected) << c.current.value_or("(none)");
}

// The accepted rows show the normalising: lower case, a lone slash dropped, and a port left out
// only when it is the default of its own scheme, so 443 goes with https but stays with http.
TEST(OriginRuleTest, OnlyABareWebOriginCarriesTheLocalPages) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://installer.example", "https://installer.example"},
      {"https://Installer.EXAMPLE/", "https://installer.example"},
      {"HTTPS://installer.example:443", "https://installer.example"},
      {"https://127.0.0.1:8443", "https://127.0.0.1:8443"},
      {"http://installer.example:80", "http://installer.example"},
      {"http://installer.example:443", "http://installer.example:443"},
      {"https://[::1]:8443", "https://[::1]:8443"},
      {"https://installer.example/page", std::nullopt},
      {"https://installer.example?x", std::nullopt},
      {"https://installer.example#x", std::nullopt},
      {"https://user@installer.example", std::nullopt},
      {"file:///x", std::nullopt},
      {"vandry://resources", std::nullopt},
      {"", std::nullopt},
      {"installer.example", std::nullopt},
  };
  for (const auto& [configured, expected] : cases)
    EXPECT_EQ(BareOrigin(configured), expected) << configured;
}

// The reverse mapping must return exactly the page address that went in, query and fragment
// included.
TEST(OriginRuleTest, LocalPagesAndTheirAddressesAtTheOriginMapBothWays) {
  const std::string origin = "https://installer.example:8443";
  const std::string local = std::string(kLocalScheme) + "://" + kLocalHost;
  const std::pair<std::string, std::string> pairs[] = {
      {local + "/index.html", origin + "/index.html"},
      {local + "/a/b.html?server=https://x:1&y#f", origin + "/a/b.html?server=https://x:1&y#f"},
      {local + "/", origin + "/"},
  };
  for (const auto& [page, at] : pairs) {
    EXPECT_EQ(AddressAtOrigin(page, origin), at);
    EXPECT_EQ(LocalAddressAt(at, origin), page);
  }
  // These two do not round-trip: an origin without a path maps to the root page, so a slash
  // appears that the input lacked.
  EXPECT_EQ(LocalAddressAt(origin, origin), local + "/");
  EXPECT_EQ(LocalAddressAt(origin + "?q", origin), local + "/?q");
  // Elsewhere: another port, a longer host, another scheme, another page.
  for (const std::string& url :
       {std::string("https://installer.example/index.html"), origin + "0/index.html",
        std::string("https://installer.example:8443.evil/x"),
        std::string("http://installer.example:8443/x"), local + "/index.html"})
    EXPECT_EQ(LocalAddressAt(url, origin), std::nullopt) << url;
  EXPECT_EQ(AddressAtOrigin("https://installer.example:8443/index.html", origin), std::nullopt);
  // The host is longer than the local one, so the slash required after it is missing.
  EXPECT_EQ(AddressAtOrigin(local + "x/index.html", origin), std::nullopt);
  // An origin that is not bare maps nothing.
  EXPECT_EQ(AddressAtOrigin(local + "/index.html", origin + "/p"), std::nullopt);
  // The address does start with the given origin; it is refused only because that origin has a
  // path.
  EXPECT_EQ(LocalAddressAt(origin + "/p/index.html", origin + "/p"), std::nullopt);
}

}  // namespace
}  // namespace platform::web
