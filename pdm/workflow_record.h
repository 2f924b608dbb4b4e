#pragma once

#include <memory>
#include <string>

#include "pdm/asset_base.h"
#include "pdm/asset_factory.h"
#include "pdm/pdm_records.h"
#include "pdm/validator_base.h"

namespace talvo {
namespace PackageDownloadManager {

// What one operation knows about its files. The instance fills the first part
// when it starts; the workflow's states fill the rest one after the other
// (manifest, validation file, asset) and read what earlier states left.
// Touched only with the instance lock held.
struct PDMWorkflowRecord {
  PDMInitiatorData initiator;     // the client's record, copied at init
  std::string manifestFolderUrl;  // `initiatorUrl` cut before its last "/"
  std::string operationLocation;  // the folder the files are downloaded into
  std::string manifestUrl, manifestVersion, manifestFilePath, manifestXml;
  std::string validationUrl, validationFilePath;
  std::string assetUrl, headCallUrl, targetFileName, downloadedFilePath;
  AssetFactory assetFactory;
  ValidatorFactory validatorFactory;
  std::unique_ptr<ValidatorBase> validator;  // of the current asset
  std::unique_ptr<AssetBase> currentAsset;   // the manifest's last asset
};

}  // namespace PackageDownloadManager
}  // namespace talvo
