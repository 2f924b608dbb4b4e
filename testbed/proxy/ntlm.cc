/*
 * Reads and writes the few NTLM fields the proxy double needs: the message type, a bare type-2
 * challenge and the names in a type-3 message. Integers are handled byte by byte in little-endian
 * order, whatever the host's own order. The integer helpers check no bounds, so a message's size
 * must be checked before its fixed offsets are read.
 */
#include "testbed/proxy/ntlm.h"

#include <cstring>

namespace testbed {
namespace {

constexpr char kSignature[] = "NTLMSSP";  // with its terminating NUL: 8 bytes
constexpr uint32_t kUnicode = 0x00000001;
constexpr uint32_t kNtlmKey = 0x00000200;

uint32_t Le(const std::string& m, size_t at, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i)
    value |= static_cast<uint32_t>(static_cast<unsigned char>(m[at + i])) << (8 * i);
  return value;
}

void PutLe(std::string& m, size_t at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i)
    m[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// A security buffer (length, allocated length, offset) at `at`; nothing when it points outside.
std::optional<std::string> Field(const std::string& m, size_t at) {
  const uint32_t length = Le(m, at, 2);
  const uint32_t offset = Le(m, at + 4, 4);
  // The offset is tested first so the subtraction cannot wrap. In a 64-byte message, offset 60
  // with length 5 is refused, since only 4 bytes remain.
  if (offset > m.size() || length > m.size() - offset)
    return std::nullopt;
  return m.substr(offset, length);
}

std::string FromUtf16Le(const std::string& bytes) {
  std::string text;
  // Takes whole two-byte units; an odd last byte is dropped.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    const uint32_t unit = Le(bytes, i, 2);
    if (unit < 0x80) {
      text += static_cast<char>(unit);
    } else if (unit < 0x800) {
      // For example, unit 0xE9 becomes the bytes 0xC3 0xA9.
      text += static_cast<char>(0xc0 | (unit >> 6));
      text += static_cast<char>(0x80 | (unit & 0x3f));
    } else {  // surrogate pairs are not needed for the names tests use
      text += static_cast<char>(0xe0 | (unit >> 12));
      text += static_cast<char>(0x80 | ((unit >> 6) & 0x3f));
      text += static_cast<char>(0x80 | (unit & 0x3f));
    }
  }
  return text;
}

}  // namespace

int NtlmMessageType(const std::string& message) {
  if (message.size() < 12 || std::memcmp(message.data(), kSignature, 8) != 0)
    return 0;
  const uint32_t type = Le(message, 8, 4);
  return type >= 1 && type <= 3 ? static_cast<int>(type) : 0;
}

std::string MakeNtlmChallenge(uint64_t challenge) {
  std::string m(32, '\0');
  std::memcpy(m.data(), kSignature, 8);
  PutLe(m, 8, 2, 4);
  // The two length fields keep the zeros of the fill; 32 is this message's own size.
  PutLe(m, 16, 32, 4);  // empty target name, at the end of the message
  PutLe(m, 20, kUnicode | kNtlmKey, 4);
  PutLe(m, 24, challenge, 8);
  return m;
}

std::optional<NtlmIdentity> DecodeNtlmAuthenticate(const std::string& message) {
  // The last of the three security buffers starts at 44 and takes 8 bytes, hence 52.
  if (NtlmMessageType(message) != 3 || message.size() < 52)
    return std::nullopt;
  // The flags take bytes 60 to 63; a shorter message has none and is read as 8-bit text.
  const bool unicode = message.size() >= 64 && (Le(message, 60, 4) & kUnicode) != 0;
  auto domain = Field(message, 28);
  auto user = Field(message, 36);
  auto workstation = Field(message, 44);
  if (!domain || !user || !workstation)
    return std::nullopt;
  if (unicode)
    return NtlmIdentity{FromUtf16Le(*domain), FromUtf16Le(*user), FromUtf16Le(*workstation)};
  return NtlmIdentity{*domain, *user, *workstation};
}

}  // namespace testbed
