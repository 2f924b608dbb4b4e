#include "ui/sign_in_urls.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using SignInUrls::Kind;

constexpr char kOrigin[] = "https://installer.talvo.example:8443";

TEST(SignInUrlsTest, WhatAUrlMeansForTheSignIn) {
  const std::string I = kOrigin;
  const struct {
    std::string url;
    Kind kind;
  } cases[] = {
      // The path prefixes, in their order, before any result parameter.
      {I + "/type3?redirect_uri=https%3A%2F%2Fsso.example%2F&device_token=x", Kind::kType3},
      {I + "/type3x", Kind::kType3},
      {I + "/delegation_start?internal_url=a&external_url=b", Kind::kDelegationStart},
      {I + "/delegation_end?code=c", Kind::kDelegationEnd},
      {I + "/delegation_error?error=e", Kind::kDelegationError},
      // Results: device_token before code before error.
      {I + "/?code=c&device_token=t", Kind::kDeviceToken},
      {I + "/?error=e&code=c", Kind::kCode},
      {I + "/?error=e", Kind::kError},
      {I + "/favicon.ico", Kind::kFavicon},
      {I + "/favicon.ico?x=1", Kind::kUnidentified},
      {I + "/", Kind::kUnidentified},
      {I, Kind::kUnidentified},
      // The origin compares parsed: case of the scheme and host aside, the
      // same scheme, host and port.
      {"HTTPS://Installer.Talvo.Example:8443/?device_token=t", Kind::kDeviceToken},
      {"https://installer.talvo.example.attacker.example:8443/?device_token=t", Kind::kOrdinary},
      {"https://installer.talvo.example:8444/?device_token=t", Kind::kOrdinary},
      {"https://installer.talvo.example/?device_token=t", Kind::kOrdinary},
      {"http://installer.talvo.example:8443/?device_token=t", Kind::kOrdinary},
      {"https://installer.talvo.example:8443@attacker.example/?device_token=t", Kind::kOrdinary},
      {"https://user@installer.talvo.example:8443/?device_token=t", Kind::kOrdinary},
      {"https://qis.example/signin?redirect=" + I + "/?device_token=t", Kind::kOrdinary},
      {"", Kind::kOrdinary},
      {"not a url", Kind::kOrdinary},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SignInUrls::Classify(c.url, I), c.kind) << c.url;
  // An origin that does not parse matches nothing.
  EXPECT_EQ(SignInUrls::Classify(I + "/?device_token=t", ""), Kind::kOrdinary);
  EXPECT_TRUE(SignInUrls::IsInterceptUrl(I + "/?device_token=t", I));
  EXPECT_FALSE(SignInUrls::IsInterceptUrl("https://installer.talvo.example:8443.x/", I));
}

TEST(SignInUrlsTest, ValuesTakenFromTheUrl) {
  const std::string I = kOrigin;
  const struct {
    std::string url;
    std::string token, code, error;
  } cases[] = {
      {I + "/?device_token=abc&state=1&code=x", "abc", "x", ""},
      // Without further parameters the token is the rest of the URL.
      {I + "/?device_token=abc.def-ghi", "abc.def-ghi", "", ""},
      {I + "/?device_token=", "", "", ""},
      {I + "/?code=c1&state=s", "", "c1", ""},
      // The error text is everything after "error=", later parameters too.
      {I + "/?error=access_denied&error_description=no&state=s", "", "",
       "access_denied&error_description=no&state=s"},
      {I + "/?state=s", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SignInUrls::ParameterValue(c.url, "device_token="), c.token) << c.url;
    EXPECT_EQ(SignInUrls::ParameterValue(c.url, "code="), c.code) << c.url;
    EXPECT_EQ(SignInUrls::ErrorText(c.url), c.error) << c.url;
  }
}

TEST(SignInUrlsTest, FixedLengthCutsNeverReadPastTheEnd) {
  const std::string I = kOrigin;
  EXPECT_EQ(SignInUrls::Type3Target(I + "/type3?redirect_uri=https%3A%2F%2Fsso.example%2Fa%3Fb", I),
            "https://sso.example/a?b");
  // A text that does not decode is taken as it is.
  EXPECT_EQ(SignInUrls::Type3Target(I + "/type3?redirect_uri=100%", I), "100%");
  EXPECT_EQ(SignInUrls::Type3DeviceToken(I + "/?device_token=tok&x=1", I), "tok");
  EXPECT_EQ(SignInUrls::Type3DeviceToken(I + "/?device_token=tok", I), "tok");
  // Shorter than (or as long as) the prefix: empty texts.
  for (const std::string& url : {I + "/type3", I + "/type3?redirect_uri=", std::string("x")})
    EXPECT_EQ(SignInUrls::Type3Target(url, I), "") << url;
  for (const std::string& url : {I + "/", I + "/?device_token=", std::string()})
    EXPECT_EQ(SignInUrls::Type3DeviceToken(url, I), "") << url;
  EXPECT_EQ(SignInUrls::CutAfter("abc", 2), "c");
  EXPECT_EQ(SignInUrls::CutAfter("abc", 3), "");
  EXPECT_EQ(SignInUrls::CutAfter("abc", 30), "");
}

TEST(SignInUrlsTest, TheLoggedUrlHoldsNoTokenOrCode) {
  const std::string I = kOrigin;
  EXPECT_EQ(SignInUrls::Redacted(I + "/?device_token=secret1&state=s&code=secret2"),
            I + "/?device_token=<redacted>&state=s&code=<redacted>");
  EXPECT_EQ(SignInUrls::Redacted(I + "/?device_token=a&device_token=b"),
            I + "/?device_token=<redacted>&device_token=<redacted>");
  EXPECT_EQ(SignInUrls::Redacted(I + "/?error=e"), I + "/?error=e");
}

}  // namespace
