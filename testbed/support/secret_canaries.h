#pragma once

#include <string>
#include <vector>

namespace testsupport {

// A secret's value that no log line may show.
inline constexpr const char* kSecretCanary = "C4n4ryV4lue";

struct SecretForm {
  const char* name;
  std::string text;  // a log message carrying the canary
};

// The forms in which a log message can carry a secret: tokens, secrets, passwords and codes as
// JSON members (plain and escaped), XML elements, query and form parameters and fields; cookie
// headers; a URL's user information; authorization headers; a password told in prose.
inline std::vector<SecretForm> SecretCanaryForms() {
  const std::string c = kSecretCanary;
  return {
      {"json access_token", R"({"access_token":")" + c + R"(","expires_in":3600})"},
      {"json refresh_token spaced", R"({"refresh_token" : ")" + c + R"("})"},
      {"json token", R"(reply {"token":")" + c + R"("})"},
      {"json id_token", R"({"id_token":")" + c + R"(", "scope":"openid"})"},
      {"json client_secret", R"({"client_id":"app","client_secret":")" + c + R"("})"},
      {"json password", R"({"user":"bob","password":")" + c + R"("})"},
      {"json code", R"({"code":")" + c + R"(","state":"s"})"},
      {"escaped json device_token", R"(body={\"device_token\":\")" + c + R"(\"})"},
      {"json camelCase accessToken", R"({"accessToken":")" + c + R"("})"},
      {"xml access_token", "<access_token>" + c + "</access_token>"},
      {"xml Password", "<Password>" + c + "</Password>"},
      {"xml clientSecret", "<clientSecret>" + c + "</clientSecret>"},
      {"xml code", "<code>" + c + "</code>"},
      {"query access_token", "GET https://id.example/v1/me?access_token=" + c + "&x=1"},
      {"query code", "redirect to https://app.example/cb?state=s&code=" + c},
      {"form client_secret", "grant_type=refresh&client_secret=" + c + "&client_id=app"},
      {"query token with fragment", "https://cdn.example/pkg.zip?token=" + c + "#part"},
      {"form password", "password=" + c},
      {"form refresh_token", "refresh_token=" + c + "&grant_type=refresh_token"},
      {"cookie header", "Cookie: sid=" + c},
      {"cookie header, second pair", "Cookie: lang=en; session=" + c},
      {"set-cookie header", "Set-Cookie: sid=" + c + "; Path=/; HttpOnly"},
      {"set-cookie lower case", "set-cookie: id=" + c},
      {"userinfo with password", "fetching https://user:" + c + "@host.example/file"},
      {"userinfo alone", "proxy http://" + c + "@proxy.example:3128"},
      {"authorization bearer", "Authorization: Bearer " + c},
      {"authorization basic", "Proxy-Authorization: Basic " + c},
      {"token header", "X-Auth-Token: " + c},
      {"secret field", "secret: " + c},
      {"password prose", "the password is " + c + " for now"},
  };
}

}  // namespace testsupport
