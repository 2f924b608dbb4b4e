#pragma once

#include <cstdint>
#include <random>
#include <string>

namespace talvo {
namespace PackageDownloadManager {

// Bytes that neither compress nor repeat, the same for the same seed.
inline std::string Noise(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string data(size, '\0');
  for (char& c : data)
    c = static_cast<char>(random());
  return data;
}

}  // namespace PackageDownloadManager
}  // namespace talvo
