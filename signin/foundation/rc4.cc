/*
 * XORs data with an RC4 key stream, building the result apart and assigning it last, so `out` may
 * be the same string as `key` or `data`.
 */
#include "signin/foundation/rc4.h"

#include <array>
#include <cstdint>
#include <utility>

namespace talvo::kvl::internal {

bool Rc4Transform(const std::string& key, const std::string& data, std::string& out) {
  if (key.empty() || key.size() > 256)
    return false;
  std::array<uint8_t, 256> state;
  for (size_t i = 0; i < state.size(); ++i)
    state[i] = static_cast<uint8_t>(i);
  uint8_t j = 0;
  for (size_t i = 0; i < state.size(); ++i) {
    // The casts wrap the sums modulo 256. With the key "Key", the first step gives j = 0 + 0 + 75
    // = 75 and the second 75 + 1 + 101 = 177.
    j = static_cast<uint8_t>(j + state[i] + static_cast<uint8_t>(key[i % key.size()]));
    std::swap(state[i], state[j]);
  }
  std::string result(data.size(), '\0');
  uint8_t a = 0;
  uint8_t b = 0;
  for (size_t n = 0; n < data.size(); ++n) {
    a = static_cast<uint8_t>(a + 1);
    b = static_cast<uint8_t>(b + state[a]);
    std::swap(state[a], state[b]);
    const uint8_t keyByte = state[static_cast<uint8_t>(state[a] + state[b])];
    result[n] = static_cast<char>(static_cast<uint8_t>(data[n]) ^ keyByte);
  }
  out = std::move(result);
  return true;
}

}  // namespace talvo::kvl::internal
