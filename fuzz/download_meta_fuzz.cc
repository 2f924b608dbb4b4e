// The resume meta file beside a partial download: it lies in a folder the user
// can write, so the engine reads it as untrusted.
#include <map>

#include "download/kozd_file_manager.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::ScratchFile("partial.kozd", data, size);
  dle::KOZDFileManager meta;
  if (!meta.open(path))
    return 0;
  meta.isValid();
  std::map<std::string, std::string> headers;
  meta.readHeaders(headers);
  for (uint64_t i = 0; i < 8; ++i) {
    uint64_t bytes = 0;
    meta.readSegmentBytes(i, bytes);
  }
  // A slot index whose offset overflows.
  uint64_t far = 0;
  meta.readSegmentBytes(~uint64_t{0} / 2, far);
  return 0;
}
