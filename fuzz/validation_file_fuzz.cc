// Validation files: segment sizes, counts and digests of a package, read
// before any downloaded byte is checked against them.
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "pdm/validator_base.h"

namespace {

void Check(talvo::PackageDownloadManager::ValidatorBase& validator, const std::string& path) {
  if (!validator.initialize(path))
    return;
  // A file may list fewer readable digests than its count (segments without a
  // number are skipped, and then fail their own check): only the size is sure.
  if (validator.getSegmentSize() == 0)
    std::abort();
  static const uint8_t kSegment[64] = {};
  const auto count = static_cast<uint32_t>(validator.getSegmentCount());
  for (uint32_t i = 0; i < count && i < 4; ++i)
    validator.isSegmentValid(kSegment, sizeof kSegment, i);
  validator.isSegmentValid(kSegment, sizeof kSegment, count);  // one past the last
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::ScratchFile("validation.xml", data, size);
  talvo::PackageDownloadManager::MD5Validator md5;
  Check(md5, path);
  talvo::PackageDownloadManager::SHA256Validator sha256;
  Check(sha256, path);
  return 0;
}
