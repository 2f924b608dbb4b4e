#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// Where a text (a log message) carries the values of secrets, as [start, end) ranges in order,
// never overlapping. A name counts as a secret's when one of its words (split at punctuation
// and at lower-to-upper case changes, compared without case) is token, secret, password,
// passwd, passphrase, apikey or cookie, or when it is "code" or ends in "code" after auth,
// authorization, device, user, verification, activation or grant ("client_secret",
// "accessToken", "X-Auth-Token", "auth_code"; not "statusCode"). Found:
//   - the value of a JSON member with such a name (a string, plain or inside escaped JSON, or a
//     bare value; objects and lists are looked into member by member);
//   - the text of an XML element with such a name;
//   - the value after "name=" (a query or form parameter) or "name:" (a header or a field),
//     up to the next "&", ";", ",", quote, blank or end;
//   - every cookie value of a "Cookie:" or "Set-Cookie:" header (a Set-Cookie's attributes
//     stay);
//   - the user information of a URL ("scheme://user:password@host").
// An empty value is no secret; "Authorization" and "Bearer" values are the filters' own.
std::vector<std::pair<size_t, size_t>> SecretValueSpans(std::string_view text);

// Whether the name (as written in the text) is a secret's by the rule above.
bool IsSecretName(std::string_view name);

// A URL as a log may show it: without user information, query and fragment, which carry
// passwords, tokens and signatures ("https://h:8080/p?sig=x" is "https://h:8080/p").
std::string UrlForLog(std::string_view url);

}  // namespace platform
