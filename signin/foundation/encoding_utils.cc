/*
 * Converts between bytes and Base64 text and computes hexadecimal digests with OpenSSL. Both
 * encoders share Encode and differ in alphabet and padding, while the decoder uses one table for
 * both alphabets. The table is built at compile time and nothing here keeps state between calls.
 */
#include "signin/foundation/encoding_utils.h"

#include <openssl/evp.h>

#include <array>
#include <memory>

#include "platform/text.h"

namespace talvo::kvl::internal {
namespace {

constexpr char kStandardAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafeAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The alphabets differ only in their last two characters, so "+" and "-" both give 62, and "/" and
// "_" both give 63. Other bytes keep 0, the same value as "A".
constexpr std::array<uint8_t, 256> MakeDecodingTable() {
  std::array<uint8_t, 256> table{};
  for (int i = 0; i < 64; ++i) {
    table[static_cast<unsigned char>(kStandardAlphabet[i])] = static_cast<uint8_t>(i);
    table[static_cast<unsigned char>(kUrlSafeAlphabet[i])] = static_cast<uint8_t>(i);
  }
  return table;
}
constexpr std::array<uint8_t, 256> kDecodingTable = MakeDecodingTable();

std::string Encode(const unsigned char* bytes, uint64_t length, const char* alphabet, bool pad) {
  std::string out;
  if (bytes == nullptr || length == 0)
    return out;
  // Rounds up to whole groups of four: 4 bytes reserve (4 + 2) / 3 * 4 = 8 characters. Without
  // padding this is slightly more than needed.
  out.reserve((length + 2) / 3 * 4);
  uint64_t i = 0;
  // Written as i + 3 <= length because length - 3 would wrap around for inputs shorter than 3
  // bytes.
  for (; i + 3 <= length; i += 3) {
    const uint32_t group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += alphabet[(group >> 18) & 63];
    out += alphabet[(group >> 12) & 63];
    out += alphabet[(group >> 6) & 63];
    out += alphabet[group & 63];
  }
  const uint64_t left = length - i;
  // A single byte needs two characters, the second carrying its low 2 bits: "M" (0x4d) gives 19
  // and 16, thus "TQ" or "TQ==".
  if (left == 1) {
    out += alphabet[bytes[i] >> 2];
    out += alphabet[(bytes[i] & 0x03) << 4];
    if (pad)
      out += "==";
  } else if (left == 2) {
    // Two bytes need three characters: "Ma" gives 19, 22 and 4, thus "TWE" or "TWE=".
    out += alphabet[bytes[i] >> 2];
    out += alphabet[((bytes[i] & 0x03) << 4) | (bytes[i + 1] >> 4)];
    out += alphabet[(bytes[i + 1] & 0x0f) << 2];
    if (pad)
      out += '=';
  }
  return out;
}

// The enum has a fixed underlying type, so a caller can cast any 32-bit number to it; unlisted
// ones end in null.
const EVP_MD* DigestOf(HashKind kind) {
  switch (kind) {
    case kHashSha1:
      return EVP_sha1();
    case kHashSha256:
      return EVP_sha256();
    case kHashSha512:
      return EVP_sha512();
  }
  return nullptr;
}

}  // namespace

std::string Base64Encode(const unsigned char* bytes, int32_t length) {
  // Must come before the cast, which would turn a negative length into a huge one.
  if (length <= 0)
    return {};
  return Encode(bytes, static_cast<uint64_t>(length), kStandardAlphabet, true);
}

std::string Base64UrlEncode(const unsigned char* bytes, uint64_t length, bool pad) {
  return Encode(bytes, length, kUrlSafeAlphabet, pad);
}

std::string Base64Decode(const std::string& text) {
  size_t n = text.size();
  // The padding test below reads the last two characters, and a single character holds too few
  // bits for a byte anyway.
  if (n <= 1)
    return {};
  int padding = (text[n - 1] == '=' ? 1 : 0) + (text[n - 2] == '=' ? 1 : 0);
  if (padding != 0 && n % 4 != 0)
    return {};
  if (padding == 0) {
    // Missing padding is read as if it were there; a lone last character of a
    // group carries too few bits to give a byte and is dropped.
    if (n % 4 == 3) {
      // "TWE" is treated as "TWE=" and yields two bytes; "TQ" is treated as "TQ==" and yields one.
      padding = 1;
      n += 1;
    } else if (n % 4 == 2) {
      padding = 2;
      n += 2;
    }
  }
  // After `n` has been raised, indexes can lie past the end of the text; they read as 0, as "="
  // itself does.
  auto value = [&](size_t index) -> uint32_t {
    return index < text.size() ? kDecodingTable[static_cast<unsigned char>(text[index])] : 0;
  };
  const size_t groups = n / 4;
  // The subtraction cannot wrap: with padding, n is a multiple of 4 and at least 4. The padded
  // group is left for the end because it gives fewer than three bytes.
  const size_t fullGroups = padding == 0 ? groups : groups - 1;
  std::string out;
  out.reserve(groups * 3);
  for (size_t g = 0; g < fullGroups; ++g) {
    const size_t i = g * 4;
    // Four 6-bit values make three bytes: "TWFu" is 19, 22, 5, 46 and becomes 77, 97, 110, or
    // "Man". The masks cut off bits that belong to the byte before.
    const uint32_t a = value(i), b = value(i + 1), c = value(i + 2), d = value(i + 3);
    out += static_cast<char>(((a << 2) | (b >> 4)) & 0xff);
    out += static_cast<char>(((b << 4) | (c >> 2)) & 0xff);
    out += static_cast<char>(((c << 6) | d) & 0xff);
  }
  if (padding != 0) {
    const size_t i = fullGroups * 4;
    const uint32_t a = value(i), b = value(i + 1), c = value(i + 2);
    out += static_cast<char>(((a << 2) | (b >> 4)) & 0xff);
    if (padding == 1)
      out += static_cast<char>(((b << 4) | (c >> 2)) & 0xff);
  }
  return out;
}

bool GetHashOfString(HashKind kind, const std::string& text, std::string& digest) {
  const EVP_MD* md = DigestOf(kind);
  if (text.empty() || md == nullptr)
    return false;
  unsigned char bytes[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The deleter frees the context on each way out, including the failures below.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), text.data(), text.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), bytes, &length) != 1)
    return false;
  // `digest` is assigned only after all steps have succeeded. `length` is the real digest size, so
  // SHA-1 gives 40 characters and SHA-256 gives 64.
  digest = platform::HexText(bytes, length);
  return true;
}

}  // namespace talvo::kvl::internal
