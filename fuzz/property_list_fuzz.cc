// Property lists from disk images, bundles and libraries.
#include "fuzz/fuzz_support.h"
#include "platform/property_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (auto list = platform::ParsePropertyList(fuzz::Text(data, size)))
    list->StringFor("CFBundleVersion");
  return 0;
}
