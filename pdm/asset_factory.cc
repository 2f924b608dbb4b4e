/*
 * Picks the asset class from the asset_type text, gives the new object its base URL and lets it
 * read the same XML again for its own fields. The object stays in a unique_ptr until that reading
 * succeeds, so a failed one is freed before null is returned.
 */
#include "pdm/asset_factory.h"

#include <memory>

#include "nelvoutils/log_levels.h"
#include "nelvoutils/xml_parser.h"
#include "pdm/asset_base.h"
#include "pdm/dmg_asset.h"
#include "pdm/pdm_logger.h"
#include "pdm/zip_asset.h"

namespace talvo {
namespace PackageDownloadManager {

AssetBase* AssetFactory::createAsset(const std::string& assetXml, const std::string& baseUrl) {
  NelvoUtils::XMLParser parser;
  parser.setLogger(PDMLogger::getInstance().getLogger());
  if (!parser.initWithXMLString(assetXml))
    return nullptr;
  std::string type;
  if (!parser.stringValueForXQuery("//asset/asset_type", type))
    return nullptr;
  std::unique_ptr<AssetBase> asset;
  // The comparison is case-sensitive: "zip" matches no kind and is refused.
  if (type == "BINARY") {
    asset = std::make_unique<BinaryAsset>();
  } else if (type == "ZIP") {
    asset = std::make_unique<ZIPAsset>();
  } else if (type == "DMG") {
    asset = std::make_unique<DMGAsset>();
  } else {
    PdmLog(nelvo::kLogError, "AssetFactory", "The type %s does not correspond to any asset type",
           type.c_str());
    return nullptr;
  }
  // The base URL has to be in place before initialize, which prepends it to relative paths.
  asset->setBaseUrl(baseUrl);
  if (!asset->initialize(assetXml)) {
    PdmLog(nelvo::kLogError, "AssetFactory", "The asset initialization failed");
    return nullptr;
  }
  return asset.release();
}

}  // namespace PackageDownloadManager
}  // namespace talvo
