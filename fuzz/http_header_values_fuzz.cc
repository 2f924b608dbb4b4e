// The numbers the download engine reads from answer headers: Content-Length
// (an exact decimal) and Retry-After (a leading integer).
#include "download/local_file_utils.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text = fuzz::Text(data, size);
  uint64_t value = 0;
  dle::parseDecimal(text.data(), text.size(), value);
  dle::parseInteger(text.c_str(), value);
  return 0;
}
