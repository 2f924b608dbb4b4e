/*
 * Converts between raw bytes and padded base64 with OpenSSL's block functions, each writing into a
 * string made one byte too large and then cut to the true length.
 */
#include "testbed/server/base64.h"

#include <openssl/evp.h>

namespace testbed {

std::string Base64Encode(const std::string& bytes) {
  // Four characters per started group of three, plus the NUL that EVP_EncodeBlock appends: 4 bytes
  // give 8 characters in a buffer of 9.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(n));
  return text;
}

std::optional<std::string> Base64Decode(const std::string& text) {
  if (text.size() % 4 != 0)
    return std::nullopt;
  std::string bytes(text.size() / 4 * 3 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0)
    return std::nullopt;
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t padding = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && padding < 2; --i)
    ++padding;
  // "QQ==" gives n = 3 with two padding signs, which leaves one byte.
  bytes.resize(static_cast<size_t>(n) - padding);
  return bytes;
}

}  // namespace testbed
