#pragma once

#include <string>
#include <vector>

namespace nelvo {

// The text a line carries in place of a message holding a token.
inline constexpr const char* kTokenSkippedMessage = "Found access/device token. Log skipped.";

// The credential keys a new file log target masks, in order.
std::vector<std::string> DefaultCredentialKeys();

// True when the message holds what looks like an access or device token: "eyJ"
// and, at or after it, ".eyJ" (the start of a signed token's second part).
bool CarriesToken(const std::string& message);

// Replaces credential values by "****", keys matched without regard to case:
// the text of every element named by a key (<password>...</password>; an
// empty element stays as it is), the value of every JSON member named by a key
// ("proxyPassword": "...", also inside escaped JSON), and what follows
// "Authorization" (after its scheme) or "Bearer"; and, whatever the keys, every
// secret's value platform::SecretValueSpans finds (tokens, secrets, passwords
// and codes as members, elements, parameters and fields; cookie values; a
// URL's user information); and the value a password is given in prose ("the
// password is ...").
void MaskCredentials(std::string& message, const std::vector<std::string>& keys);

}  // namespace nelvo
