#pragma once

#include <string>

namespace talvo {
namespace PackageDownloadManager {

// The hosts whose plain-http asset addresses are moved to https: the maker's
// plain download host (moved to its secure counterpart) and the internal
// staging file host (kept, scheme changed). Settings, so tests can use
// loopback names.
struct AssetHostSettings {
  std::string plainDownloadHost = "dl.vandry.com";
  std::string secureDownloadHost = "dls.vandry.com";
  std::string stagingFileHost = "files.stage.vandry.com";
};

AssetHostSettings GetAssetHostSettings();
void SetAssetHostSettings(const AssetHostSettings& settings);

// The asset address with the https rewrite applied: an address on the plain
// download host or the staging host that holds no "https" anywhere gets the
// https scheme, and the plain download host becomes the secure one. Only the
// scheme and the host change; every other address is returned as it is.
std::string RewriteAssetUrl(const std::string& url);

}  // namespace PackageDownloadManager
}  // namespace talvo
