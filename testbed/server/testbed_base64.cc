/*
 * Converts between raw bytes and base64 text on top of OpenSSL's block functions, in the standard
 * and the URL-safe alphabet. The URL-safe pair only translates characters and padding around the
 * standard pair, so buffer sizes and validity checks live in one place.
 */
#include "testbed/server/testbed_base64.h"

#include <openssl/evp.h>

namespace testbed {

std::string Base64Encode(const std::string& bytes) {
  // One byte more than the text needs, because EVP_EncodeBlock also writes a terminating NUL; its
  // result leaves that out. Five bytes give 4 * (7 / 3) + 1 = 9, resized to 8.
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
  // "TQ==" decodes to n = 3 with two paddings, leaving one byte.
  for (size_t i = text.size(); i > 0 && text[i - 1] == '=' && padding < 2; --i)
    ++padding;
  bytes.resize(static_cast<size_t>(n) - padding);
  return bytes;
}

std::string Base64UrlEncode(const std::string& bytes) {
  std::string text = Base64Encode(bytes);
  while (!text.empty() && text.back() == '=')
    text.pop_back();
  for (char& c : text)
    c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

std::optional<std::string> Base64UrlDecode(const std::string& text) {
  std::string standard = text;
  for (char& c : standard) {
    if (c == '+' || c == '/')
      return std::nullopt;
    c = c == '-' ? '+' : c == '_' ? '/' : c;
  }
  // Restores what Base64UrlEncode strips: "TQ" becomes "TQ==". Text already padded gets nothing
  // added.
  while (standard.size() % 4 != 0)
    standard.push_back('=');
  return Base64Decode(standard);
}

}  // namespace testbed
