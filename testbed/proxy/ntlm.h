#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace testbed {

// Just enough of NTLM for a proxy double: read which message a client sent, make a challenge,
// and read who the client claims to be. Responses are not verified.
int NtlmMessageType(const std::string& message);  // 1, 2 or 3; 0 when not an NTLM message

// A type-2 challenge that offers Unicode and the NTLM key, with no target information.
std::string MakeNtlmChallenge(uint64_t challenge);

struct NtlmIdentity {
  std::string domain;
  std::string user;
  std::string workstation;
};
// The names in a type-3 message (UTF-16LE when the message says Unicode, else 8-bit text).
std::optional<NtlmIdentity> DecodeNtlmAuthenticate(const std::string& message);

}  // namespace testbed
