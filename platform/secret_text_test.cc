#include "platform/secret_text.h"

#include <gtest/gtest.h>

#include <string>

#include "testbed/support/secret_canaries.h"

namespace platform {
namespace {

std::string Masked(const std::string& text) {
  std::string out = text;
  const auto spans = SecretValueSpans(text);
  for (auto it = spans.rbegin(); it != spans.rend(); ++it)
    out.replace(it->first, it->second - it->first, "*");
  return out;
}

TEST(SecretTextTest, FindsTheCanaryInEveryForm) {
  for (const auto& form : testsupport::SecretCanaryForms()) {
    // Authorization values and prose are the filters' own.
    if (std::string(form.name).rfind("authorization", 0) == 0 ||
        std::string(form.name).find("prose") != std::string::npos)
      continue;
    EXPECT_EQ(Masked(form.text).find(testsupport::kSecretCanary), std::string::npos)
        << form.name << ": " << Masked(form.text);
  }
}

TEST(SecretTextTest, MasksOnlyTheValues) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {R"({"access_token":"a.b","expires_in":3600})", R"({"access_token":"*","expires_in":3600})"},
      {R"({"password": null, "token": ""})", R"({"password": null, "token": ""})"},
      {R"({"token": {"kind":"x"}})", R"({"token": {"kind":"x"}})"},
      {"<token type=\"t\">v</token> <token/>", "<token type=\"t\">*</token> <token/>"},
      {"Set-Cookie: a=1; Path=/", "Set-Cookie: a=*; Path=/"},
      {"Cookie: a=1; b=2\nnext line=3", "Cookie: a=*; b=*\nnext line=3"},
      {"https://u:p@h/x?q=1 and http://h2/", "https://*@h/x?q=1 and http://h2/"},
      // Names that only resemble a secret's, and secrets named without a value.
      {R"({"statusCode": 401, "errorCode":"E1", "tokenizer":"x"})",
       R"({"statusCode": 401, "errorCode":"E1", "tokenizer":"x"})"},
      {"Failed in parsing device token", "Failed in parsing device token"},
      {"GET /v1/token/refresh?x=1", "GET /v1/token/refresh?x=1"},
      {"auth_code=1&device_code=2&exit code=3", "auth_code=*&device_code=*&exit code=*"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Masked(c.in), c.out) << c.in;
}

TEST(SecretTextTest, NamesSecretsByTheirWords) {
  for (const char* name : {"token", "access_token", "accessToken", "X-Auth-Token", "ACCESS_TOKEN",
                           "client_secret", "clientSecret", "proxyPassword", "passwd", "api_key",
                           "apiKey", "Cookie", "code", "auth_code", "deviceCode", "usercode"})
    EXPECT_TRUE(IsSecretName(name)) << name;
  for (const char* name : {"statusCode", "error_code", "tokenizer", "user", "passage", "codec",
                           "authorization", "expires_in", ""})
    EXPECT_FALSE(IsSecretName(name)) << name;
}

TEST(SecretTextTest, UrlsForLogsLoseUserInfoQueryAndFragment) {
  EXPECT_EQ(UrlForLog("https://h.example:8443/a/b.zip?sig=x&t=1#f"),
            "https://h.example:8443/a/b.zip");
  EXPECT_EQ(UrlForLog("http://user:pw@h/x"), "http://h/x");
  EXPECT_EQ(UrlForLog("http://[::1]:80/x?y"), "http://[::1]:80/x");
  EXPECT_EQ(UrlForLog("http://h/p@q"), "http://h/p@q");  // an "@" in the path is no user
  EXPECT_EQ(UrlForLog(""), "");
}

}  // namespace
}  // namespace platform
