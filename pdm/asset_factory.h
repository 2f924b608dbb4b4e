#pragma once

#include <string>

namespace talvo {
namespace PackageDownloadManager {

class AssetBase;

// Turns an asset element of a manifest into the asset of the kind it names.
class AssetFactory {
 public:
  virtual ~AssetFactory() = default;
  // A new asset, owned by the caller, or null when the XML is unreadable, the
  // type unknown or the asset's own reading fails.
  virtual AssetBase* createAsset(const std::string& assetXml, const std::string& baseUrl);
};

}  // namespace PackageDownloadManager
}  // namespace talvo
