#pragma once

#include <string>

namespace talvo::kvl::internal {

// Replaces a message that carries a secret as a whole, never in part:
// text shaped like a signed web token becomes "Found access/device token. Log
// skipped."; a secret's name (password, passwd, secret, client_secret, token,
// access_token, refresh_token, device_token, authorization, bearer, in any
// case) followed by "=", ":" or a blank and a value, or any secret's value that
// platform::SecretValueSpans finds (a JSON member, XML element, parameter or
// field named like a token, secret, password or code; a cookie; a URL's user
// information), becomes "Log skipped.". A message that only names such a thing
// ("Failed in parsing device token") stays. True when the text was replaced.
bool RedactLogMessage(std::string& text);

}  // namespace talvo::kvl::internal
