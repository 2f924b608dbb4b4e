// Base64 text from services and files: the decoder must stay inside the text
// and give back what encoding its output gives again.
#include <algorithm>
#include <cstdlib>
#include <memory>

#include "fuzz/fuzz_support.h"
#include "nelvoutils/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Not NUL-terminated on purpose: the decoder is promised `length`, not a C string.
  std::unique_ptr<char[]> text(new char[size ? size : 1]);
  std::copy(data, data + size, text.get());
  std::unique_ptr<uint8_t[]> decoded;
  size_t decodedLength = 0;
  if (StringUtils::utilDecodeBase64Data(text.get(), size, decoded, decodedLength) &&
      decodedLength > 0) {
    std::string encoded;
    if (!StringUtils::utilEncodeDataInBase64(decoded.get(), decodedLength, encoded))
      std::abort();
    std::unique_ptr<uint8_t[]> again;
    size_t againLength = 0;
    if (!StringUtils::utilDecodeBase64Data(encoded.data(), encoded.size(), again, againLength) ||
        againLength != decodedLength ||
        !std::equal(decoded.get(), decoded.get() + decodedLength, again.get()))
      std::abort();
  }
  return 0;
}
