// Gzip bodies of service answers: inflation stops at the caller's cap, however
// small the input.
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "nelvoutils/gzip_inflate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  constexpr size_t kCap = 1 << 20;
  std::string out;
  StringUtils::GzipInflate(fuzz::Text(data, size), out, kCap);
  if (out.size() > kCap)
    std::abort();
  return 0;
}
