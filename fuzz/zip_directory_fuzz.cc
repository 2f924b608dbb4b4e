// The end records and central-directory records of downloaded archives: every
// offset they give must be checked against the file before it is used.
#include "fuzz/fuzz_support.h"
#include "pdm/zip_directory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace pdm = talvo::PackageDownloadManager;
  fuzz::MemoryFile file(data, size);
  uint64_t directory = 0;
  if (pdm::ReadCentralDirectoryOffset(file.fd(), directory)) {
    uint64_t local = 0;
    pdm::ReadLocalHeaderOffset(file.fd(), directory, local);
  }
  // Records anywhere in the file, as a caller walking the directory would ask.
  for (uint64_t at = 0; at < size && at < 256; at += 46) {
    uint64_t local = 0;
    pdm::ReadLocalHeaderOffset(file.fd(), at, local);
  }
  return 0;
}
