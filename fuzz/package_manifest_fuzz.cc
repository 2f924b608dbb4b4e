// Package manifests' asset elements, as the download manager turns them into
// assets.
#include <memory>

#include "fuzz/fuzz_support.h"
#include "pdm/asset_base.h"
#include "pdm/asset_factory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  talvo::PackageDownloadManager::AssetFactory factory;
  std::unique_ptr<talvo::PackageDownloadManager::AssetBase> asset(
      factory.createAsset(fuzz::Text(data, size), "https://packages.invalid/base/"));
  return 0;
}
