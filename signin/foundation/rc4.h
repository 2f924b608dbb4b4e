#pragma once

#include <string>

namespace talvo::kvl::internal {

// The RC4 stream cipher, which the library's stored formats use as an
// obfuscation step (it protects nothing). Encryption and decryption are the
// same transform. False (`out` untouched) for a key that is empty or longer
// than 256 bytes. It is our own because OpenSSL 3 keeps RC4 in its legacy
// provider.
bool Rc4Transform(const std::string& key, const std::string& data, std::string& out);

}  // namespace talvo::kvl::internal
