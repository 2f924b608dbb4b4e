// Whole archives through the extractor the elevated child runs: names, modes,
// links, AppleDouble companions, stored, deflated and LZMA2 entries.
#include <filesystem>

#include "fuzz/fuzz_support.h"
#include "pdm/unzip_handler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace pdm = talvo::PackageDownloadManager;
  // Entries are decoded in memory up to this; keep a run's memory small.
  pdm::UnzipHandler::SetMaxLzma2EntrySize(4 << 20);
  const std::string archive = fuzz::ScratchFile("archive.zip", data, size);
  const std::string destination = fuzz::ScratchFolder() + "/out";
  for (int32_t coding : {pdm::kEntryCodingStandard, pdm::kEntryCodingLzma2}) {
    {
      pdm::UnzipHandler handler;
      handler.setEntryCoding(coding);
      handler.extractZip(archive, destination, false, -1);
    }
    std::error_code ignored;
    std::filesystem::remove_all(destination, ignored);
  }
  return 0;
}
