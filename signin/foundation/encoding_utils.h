#pragma once

#include <cstdint>
#include <string>

namespace talvo::kvl::internal {

// Digest selector of GetHashOfString; any other value is refused.
enum HashKind : int32_t {
  kHashSha1 = 0,
  kHashSha256 = 1,
  kHashSha512 = 2,
};

// Standard alphabet with "=" padding; empty for an empty or negative length.
std::string Base64Encode(const unsigned char* bytes, int32_t length);
// URL-safe alphabet ("-" and "_"), padded only when asked.
std::string Base64UrlEncode(const unsigned char* bytes, uint64_t length, bool pad);
// Reads both alphabets, with or without padding. Characters outside them
// count as 0 rather than failing; a text with "=" among its last two
// characters whose length is not a multiple of 4 gives nothing.
std::string Base64Decode(const std::string& text);

// The digest of `text` as lower-case hexadecimal; false (digest untouched) for
// an empty text, an unknown kind or a failed digest.
bool GetHashOfString(HashKind kind, const std::string& text, std::string& digest);

}  // namespace talvo::kvl::internal
