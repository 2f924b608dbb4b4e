/*
 * Produces repeatable pseudo-random bodies and the HTTP validators that go with them, all computed
 * from the arguments with no stored state.
 */
#include "testbed/server/generated_body.h"

#include <ctime>

namespace testbed {
namespace {

// The SplitMix64 step: each operation can be undone, so two different inputs never give the same
// output.
uint64_t Mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

}  // namespace

void FillGeneratedBytes(uint64_t seed, uint64_t offset, char* out, size_t length) {
  const uint64_t key = Mix(seed);
  size_t i = 0;
  while (i < length) {
    const uint64_t position = offset + i;
    // One mixed word covers eight bytes of the body, lowest byte first. Offset 10 falls in word 1
    // and starts at its byte 2; later rounds start at byte 0.
    const uint64_t word = Mix(key ^ (position / 8));
    for (unsigned byte = position % 8; byte < 8 && i < length; ++byte, ++i)
      out[i] = static_cast<char>(word >> (8 * byte));
  }
}

std::string GeneratedBytes(uint64_t seed, uint64_t offset, size_t length) {
  std::string bytes(length, '\0');
  FillGeneratedBytes(seed, offset, bytes.data(), length);
  return bytes;
}

std::string GeneratedEtag(uint64_t seed, uint64_t size) {
  return "\"" + std::to_string(seed) + "-" + std::to_string(size) + "\"";
}

std::string GeneratedLastModified(uint64_t seed) {
  // A day per seed from the start of 2020, so neighbouring seeds give different dates.
  constexpr int64_t kStart2020 = 1577836800;
  return HttpDate(kStart2020 + static_cast<int64_t>(seed % 3000) * 86400);
}

std::string HttpDate(int64_t seconds_since_epoch) {
  const time_t t = static_cast<time_t>(seconds_since_epoch);
  struct tm parts {};
  gmtime_r(&t, &parts);
  char text[64];
  strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
  return text;
}

}  // namespace testbed
