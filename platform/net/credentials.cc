/*
 * Picks the scheme with which to answer a 401 or 407, and shapes an account text into credentials
 * for a scheme.
 */
#include "platform/net/credentials.h"

#include <algorithm>
#include <cctype>

#include "platform/text.h"

namespace platform::net {

namespace {}  // namespace

Challenge ReadChallenge(long status, const HeaderList& headers) {
  Challenge challenge;
  if (status != 401 && status != 407)
    return challenge;
  // A 407 comes from a proxy and a 401 from the server, so a challenge in the other one's header
  // does not count.
  const char* wanted = status == 407 ? "proxy-authenticate" : "www-authenticate";
  bool basic = false, digest = false, ntlm = false;
  for (const auto& [name, value] : headers) {
    if (AsciiLower(name) != wanted)
      continue;
    // Set before the scheme is looked at, so an answer that offers just unknown schemes is present
    // with no scheme.
    challenge.present = true;
    // A value counts for the scheme it begins with: "Basic realm=x" gives "basic".
    std::string scheme = AsciiLower(value.substr(0, value.find_first_of(" ,")));
    basic |= scheme == "basic";
    digest |= scheme == "digest";
    ntlm |= scheme == "ntlm";
  }
  if (ntlm)
    challenge.scheme = AuthScheme::kNtlm;
  else if (digest)
    challenge.scheme = AuthScheme::kDigest;
  else if (basic)
    challenge.scheme = AuthScheme::kBasic;
  return challenge;
}

Credentials CredentialsFor(AuthScheme scheme, const std::string& account,
                           const std::string& password) {
  // The first backslash splits: "a\b\c" gives the domain "a" and the user "b\c".
  size_t slash = account.find('\\');
  std::string domain = slash == std::string::npos ? "" : account.substr(0, slash);
  std::string user = slash == std::string::npos ? account : account.substr(slash + 1);
  Credentials credentials;
  credentials.scheme = scheme;
  credentials.user = (scheme == AuthScheme::kNtlm && !domain.empty()) ? domain + "\\" + user : user;
  credentials.password = password;
  return credentials;
}

}  // namespace platform::net
