// Libraries found on the machine (and downloaded ones before their signature
// is checked): the version in their ELF or Mach-O property-list section.
#include <array>

#include "fuzz/fuzz_support.h"
#include "nelvoutils/file_utils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::ScratchFile("library", data, size);
  std::array<int64_t, 5> version{};
  NelvoUtils::FileUtils::GetDynamicLibraryVersion(path, version, nullptr);
  NelvoUtils::FileUtils::GetUniversalDynamicLibraryVersion(path, version, nullptr);
  return 0;
}
