// Log messages carry text from peers and services; masking their secrets must
// hold for any text and never grow without bound.
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "nelvoutils/log_message_filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<std::string> keys = nelvo::DefaultCredentialKeys();
  std::string message = fuzz::Text(data, size);
  nelvo::CarriesToken(message);
  nelvo::MaskCredentials(message, keys);
  return 0;
}
