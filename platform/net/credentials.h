#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::net {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

enum class AuthScheme { kAny, kBasic, kDigest, kNtlm };

// A user name and password for a proxy or a server. For NTLM the user may be given as
// "DOMAIN\user".
struct Credentials {
  std::string user{};
  std::string password{};
  AuthScheme scheme = AuthScheme::kAny;
};

// What a 401 or 407 answer asks for: whether it carries a challenge at all, and the strongest
// scheme offered that can be answered (NTLM, then Digest, then Basic).
struct Challenge {
  bool present = false;
  std::optional<AuthScheme> scheme{};
};
Challenge ReadChallenge(long status, const HeaderList& headers);

// Credentials for a scheme from an account text "DOMAIN\user" or "user": the domain goes to
// NTLM only, which asks for one; other schemes get the user alone.
Credentials CredentialsFor(AuthScheme scheme, const std::string& account,
                           const std::string& password);

}  // namespace platform::net
