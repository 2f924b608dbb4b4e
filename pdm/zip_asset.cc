/*
 * Unpacks a downloaded zip archive and builds the User-Agent string for downloads. `extract` makes
 * one handler and passes it with the asset's own paths to `unzipWithRetries`, whose true or false
 * it turns into an action result. The handler lives through all attempts, so its limit state can
 * be asked after each one.
 */
#include "pdm/zip_asset.h"

#include "nelvoutils/log_levels.h"
#include "nelvoutils/os_utils.h"
#include "pdm/pdm_logger.h"
#include "pdm/unzip_handler.h"

namespace talvo {
namespace PackageDownloadManager {

ZIPAsset::~ZIPAsset() = default;

// With `attempts` at zero or below nothing is tried and the result is false. A budget is set only
// for a positive `assetSize_`.
bool ZIPAsset::unzipWithRetries(UnzipHandler& handler, const std::string& archivePath,
                                const std::string& destination, int attempts) {
  for (int attempt = 0; attempt < attempts; ++attempt) {
    // Each attempt counts from nothing; the package's declared size bounds what it may make.
    if (assetSize_ > 0)
      handler.setBudget(std::make_shared<ExtractionBudget>(UnzipHandler::DefaultLimits(),
                                                           static_cast<uint64_t>(assetSize_)));
    if (handler.extractZip(archivePath, destination, false, -1))
      return true;
    if (handler.limitExceeded())
      break;  // the same archive passes the same limit again
  }
  PdmLog(nelvo::kLogWarn, "ZIPAsset",
         "Error in unZip even after %d attempts. Source Package to unzip was: %s", attempts,
         archivePath.c_str());
  return false;
}

int32_t ZIPAsset::extract() {
  UnzipHandler handler;
  if (unzipWithRetries(handler, downloadedFilePath_, extractionPath_, 3))
    return kActionDone;
  PdmLog(nelvo::kLogWarn, "ZIPAsset", "Error in creating the process for extraction.");
  return kActionFailed;
}

std::string getDownloadUserAgent() {
  OSVersion version;
  GetCurrentOSVersion(version);
  return "Vandry/" + std::string("5.4.0.534") + "/" + "Mac" + "-" + std::to_string(version.major) +
         "." + std::to_string(version.minor);
}

}  // namespace PackageDownloadManager
}  // namespace talvo
