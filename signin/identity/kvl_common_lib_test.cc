/*
 * Checks the pure functions of the common library against tables of inputs and expected answers:
 * which result URLs match a redirect address, and how storage statuses become library statuses.
 */
#include "signin/identity/kvl_common_lib.h"

#include <gtest/gtest.h>

#include <string>

namespace talvo::kvl::internal {
namespace {

TEST(RedirectUriTest, OnlyTheRedirectAddressItselfIsAccepted) {
  struct Case {
    const char* redirect;
    const char* url;
    bool accepted;
  };
  const Case cases[] = {
      {"https://r.example", "https://r.example/?device_token=t", true},
      {"https://r.example", "https://r.example?device_token=t", true},
      {"https://r.example", "https://r.example", true},
      {"https://r.example/", "https://r.example/?device_token=t", true},
      {"https://r.example", "HTTPS://R.Example/?device_token=t", true},
      {"https://r.example:8443/cb", "https://r.example:8443/cb?device_token=t", true},
      {"https://r.example:8443/cb", "https://r.example:8443/cb/?device_token=t", true},
      // Elsewhere, with the redirect address somewhere inside.
      {"https://r.example", "https://elsewhere.example/?r=https://r.example/?device_token=t",
       false},
      {"https://r.example", "https://r.example.elsewhere.example/?device_token=t", false},
      {"https://r.example", "https://r.example@elsewhere.example/?device_token=t", false},
      {"https://r.example", "https://r.example:444/?device_token=t", false},
      {"https://r.example:8443", "https://r.example/?device_token=t", false},
      {"https://r.example", "http://r.example/?device_token=t", false},
      {"https://r.example/cb", "https://r.example/cbx?device_token=t", false},
      {"https://r.example/cb", "https://r.example/CB?device_token=t", false},
      {"https://r.example/cb", "https://r.example/?device_token=t", false},
      {"https://r.example", "", false},
      // A redirect address that names no host accepts nothing.
      {"r.example", "r.example/?device_token=t", false},
      // None configured: anything.
      {"", "https://anywhere.example/?device_token=t", true},
  };
  // Both texts are added to the message, since one failing line stands for the whole table.
  for (const Case& c : cases)
    EXPECT_EQ(RedirectUriAccepts(c.redirect, c.url), c.accepted) << c.redirect << " " << c.url;
}

TEST(ProxyStorageStatusTest, Tables) {
  // Covers every entry from 0 to 11, then 12 and -1 as the nearest values outside the table.
  const std::pair<int32_t, int32_t> save[] = {{0, 0},    {1, 503},  {2, 245},  {3, 246}, {4, 503},
                                              {5, 5},    {6, 243},  {7, 244},  {8, 242}, {9, 238},
                                              {10, 503}, {11, 251}, {12, 503}, {-1, 503}};
  for (const auto& [in, out] : save)
    EXPECT_EQ(static_cast<int32_t>(MapSaveProxyStorageStatus(in)), out) << in;
  // Statuses 2 and 5 have codes of their own for a save, 245 and 5, and are listed here to show
  // that a read answers 503 for them.
  const std::pair<int32_t, int32_t> get[] = {{0, 0},   {8, 242}, {9, 238}, {11, 251},
                                             {1, 503}, {2, 503}, {5, 503}, {12, 503}};
  for (const auto& [in, out] : get)
    EXPECT_EQ(static_cast<int32_t>(MapGetProxyStorageStatus(in)), out) << in;
  EXPECT_EQ(FormatSecureStorageStatus(9), "SecureStorageStatus:9");
}

}  // namespace
}  // namespace talvo::kvl::internal
