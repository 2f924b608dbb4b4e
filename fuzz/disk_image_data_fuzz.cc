// The disk image an installer starts from: its 512-byte trailer, the property
// list it places and the product details under "ProductDetails".
#include <sys/stat.h>

#include "core/embedded_product_data.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  {
    fuzz::MemoryFile file(data, size);
    readUdifTrailer(file.fd(), size);
  }
  const std::string path = fuzz::ScratchFile("image.dmg", data, size);
  std::string payload;
  readProductDetailsFromImage(path, payload);
  return 0;
}
