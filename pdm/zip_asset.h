#pragma once

#include <string>

#include "pdm/asset_base.h"

namespace talvo {
namespace PackageDownloadManager {

class UnzipHandler;

// A zip archive asset: `extract` unpacks the downloaded archive into the
// asset's extraction folder.
class ZIPAsset : public CompressedAssetBase {
 public:
  ZIPAsset() : CompressedAssetBase(kAssetZIP) {}
  ~ZIPAsset() override;

  int32_t extract() override;
  // Up to `attempts` whole extractions, without pause, until one succeeds.
  bool unzipWithRetries(UnzipHandler& handler, const std::string& archivePath,
                        const std::string& destination, int attempts);
};

// The User-Agent of the package download manager's requests:
// "Vandry/5.4.0.534/Mac-<major>.<minor>" of the running system.
std::string getDownloadUserAgent();

}  // namespace PackageDownloadManager
}  // namespace talvo
