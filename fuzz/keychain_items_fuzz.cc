// A store's item list once decrypted: the store's files lie in a folder its
// user can write.
#include "fuzz/fuzz_support.h"
#include "platform/keychain.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  platform::keychain::ItemListReadable(fuzz::Text(data, size));
  return 0;
}
