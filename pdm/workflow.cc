#include "pdm/workflow.h"

#include <cmath>

#include "nelvoutils/file_utils.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/xml_parser.h"
#include "pdm/package_download_manager.h"
#include "pdm/pdm_logger.h"
#include "pdm/zip_asset.h"

bool WorkflowGeneratorBase::generate(
    talvo::PackageDownloadManager::PackageDownloadManager* instance) {
  return instance != nullptr;
}

namespace talvo {
namespace PackageDownloadManager {

namespace fu = NelvoUtils::FileUtils;

namespace {

constexpr const char* kComponent = "PackageDownloadManager";

std::string Joined(std::string folder, const std::string& name) {
  fu::AppendPathComponent(folder, name);
  return folder;
}

// The downloaded file's name without its extension, for log lines.
std::string DownloadName(const AssetBase* asset) {
  std::string name;
  if (asset != nullptr)
    fu::GetLastPathComponent(asset->getDownloadedFilePath(), name);
  return fu::ReplaceExtension(name, "");
}

PDMErrorInfo Fatal(int32_t code) {
  PDMErrorInfo error;
  error.errorCode = code;
  error.isRetryable = false;
  return error;
}

}  // namespace

PDMWorkflowGenerator::PDMWorkflowGenerator() {
  lists_[kWorkflowPackageFromManifestUrl] = {0, 1, 2, 3, 6, 9, 10};
  lists_[kWorkflowSingleFile] = {6, 8, 10};
  lists_[kWorkflowPackageFromManifestXml] = {1, 2, 3, 4, 6, 9, 10};
  lists_[kWorkflowPackageOverlapped] = {1, 2, 3, 4, 5, 6, 7, 9, 10};
}

bool PDMWorkflowGenerator::generate(PackageDownloadManager* instance) {
  if (!WorkflowGeneratorBase::generate(instance))
    return false;
  auto found = lists_.find(instance->workflowKind());
  current_ = found == lists_.end() ? std::vector<int32_t>() : found->second;
  return true;
}

void WorkflowManagerBase::runState(int32_t, PackageDownloadManager*, uint32_t) {}

int32_t PDMStateCursor::step(WorkflowManagerBase& manager, PackageDownloadManager* instance) {
  if (atEnd())
    return 1;
  manager.runState(generator_.currentList()[index_], instance, index_);
  return 0;
}

int32_t PDMStateCursor::current() const {
  return atEnd() ? 1 : generator_.currentList()[index_];
}

void PDMWorkflowManager::runState(int32_t stateId, PackageDownloadManager* instance, uint32_t) {
  PackageDownloadManager& pdm = *instance;
  currentState_ = stateId;
  FileDownloader& downloader = pdm.fileDownloader_;

  auto done = [&](int32_t state) {
    switch (state) {
      case DOWNLOAD_ASSET_MANIFEST:
        pdm.manifestFilePath_ = Joined(pdm.operationLocation_, "manifest.xml");
        downloader.close();
        pdm.reportProgress(state, 0, true);
        PdmLog(nelvo::kLogTrace, kComponent, "DOWNLOAD_ASSET_MANIFEST done");
        break;
      case PARSE_ASSET_MANIFEST:
        pdm.validationUrl_ = pdm.currentAsset_->getValidationUrl();
        pdm.assetUrl_ = pdm.currentAsset_->getAssetUrl();
        PdmLog(nelvo::kLogTrace, kComponent, "Pasring manifest state done");
        break;
      case DOWNLOAD_ASSET_VALIDATION:
        pdm.validationFilePath_ = Joined(pdm.operationLocation_, "validation.xml");
        downloader.close();
        pdm.reportProgress(state, 0, true);
        PdmLog(nelvo::kLogTrace, kComponent, "DOWNLOAD_ASSET_VALIDATION state done");
        break;
      case PARSE_ASSET_VALIDATION:
        pdm.targetFileName_ = pdm.initiator_.targetFileName;
        if (pdm.targetFileName_.empty())
          pdm.targetFileName_ = pdm.assetUrl_.substr(pdm.assetUrl_.rfind('/') + 1);
        pdm.downloadedFilePath_ = Joined(pdm.operationLocation_, pdm.targetFileName_);
        pdm.currentAsset_->setFilePaths(pdm.downloadedFilePath_, pdm.initiator_.operationUrl);
        PdmLog(nelvo::kLogTrace, kComponent, "validation parsing done done");
        break;
      case START_OVERLAPPED_EXTRACTION:
        PdmLog(nelvo::kLogTrace, kComponent, "asset overlapped extraction started");
        break;
      case DOWNLOAD_ASSET:
        downloader.close();
        pdm.reportProgress(state, 0, true);
        PdmLog(nelvo::kLogTrace, kComponent, "Asset download state done");
        break;
      case WAIT_OVERLAPPED_EXTRACTION:
        PdmLog(nelvo::kLogTrace, kComponent, "asset overlapped extraction completed");
        break;
      case VALIDATE_ASSET_SIGNATURE:
        PdmLog(nelvo::kLogTrace, kComponent, "asset signature validation done");
        break;
      case EXECUTE_ASSET_ACTIONS:
        pdm.reportProgress(state, 0, true);
        PdmLog(nelvo::kLogTrace, kComponent, "asset execution state done");
        break;
      default:
        break;
    }
    pdm.stateCursor_.advance();
  };

  auto setUpDownload = [&](int32_t state) {
    dle::DLEPreferences preferences = pdm.initiator_.preferences;
    switch (state) {
      case DOWNLOAD_ASSET_MANIFEST:
        downloader.initialize(pdm.manifestUrl_, pdm.operationLocation_, "manifest.xml", "");
        preferences.singleStreamDownload = true;
        downloader.setPreferences(preferences);
        break;
      case DOWNLOAD_ASSET_VALIDATION:
        downloader.initialize(pdm.validationUrl_, pdm.operationLocation_, "validation.xml", "");
        preferences.singleStreamDownload = true;
        preferences.isTailFirstDownload = false;
        if (pdm.initiator_.sendUserAgent)
          preferences.extraHeaders["User-Agent"] = getDownloadUserAgent();
        downloader.setPreferences(preferences);
        break;
      default:
        downloader.initialize(pdm.assetUrl_, pdm.operationLocation_, pdm.targetFileName_,
                              pdm.headCallUrl_);
        downloader.setPreferences(preferences);
        downloader.setValidator(pdm.validator_.get());
        if (preferences.singleStreamDownload)
          downloader.setRemoteFileSize(
              pdm.currentAsset_ ? static_cast<uint64_t>(pdm.currentAsset_->getAssetSize())
                                : static_cast<uint64_t>(pdm.initiator_.fileSize));
        break;
    }
  };

  auto download = [&](int32_t state) {
    if (!downloader.isInitialized())
      setUpDownload(state);
    bool ok = true;
    switch (downloader.getState()) {
      case FileDownloader::kNew:
      case FileDownloader::kHandleCreated:
      case FileDownloader::kEngineInitialised:
        ok = downloader.initDownload();
        break;
      case FileDownloader::kReady:
        ok = downloader.startDownload();
        break;
      case FileDownloader::kRunning:
        pdm.reportProgress(state, static_cast<int32_t>(downloader.getProgress()), false);
        if (state == DOWNLOAD_ASSET && pdm.initiator_.preferences.isTailFirstDownload) {
          std::lock_guard hold(pdm.recordsLock_);
          pdm.status_.extractedBytes =
              static_cast<int64_t>(pdm.extractManager_->getExtractedBytes());
        }
        break;
      case FileDownloader::kStoppedRetryable:
      case FileDownloader::kStoppedFatal:
        PdmLog(nelvo::kLogWarn, kComponent, "Manifest file could not be downloaded");
        ok = false;
        break;
      case FileDownloader::kCompleted:
        PdmLog(nelvo::kLogTrace, kComponent, "Download Complete for the file");
        break;
      default:
        break;
    }
    if (!ok) {
      pdm.setDownloadError();
      return;
    }
    if (downloader.getState() == FileDownloader::kCompleted)
      done(state);
  };

  switch (stateId) {
    case DOWNLOAD_ASSET_MANIFEST:
    case DOWNLOAD_ASSET_VALIDATION:
    case DOWNLOAD_ASSET:
      download(stateId);
      return;

    case PARSE_ASSET_MANIFEST: {
      NelvoUtils::XMLParser parser;
      parser.setLogger(PDMLogger::getInstance().getLogger());
      const bool fromXml = pdm.initiator_.workflowKind == kWorkflowPackageFromManifestXml ||
                           pdm.initiator_.workflowKind == kWorkflowPackageOverlapped;
      bool ok = true;
      if (fromXml && !parser.initWithXMLString(pdm.manifestXml_)) {
        PdmLog(nelvo::kLogError, kComponent,
               "Could not init xml parser with download manifest XML at %s",
               pdm.manifestXml_.c_str());
        ok = false;
      } else if (!fromXml && !parser.initWithXMLPath(pdm.manifestFilePath_)) {
        PdmLog(nelvo::kLogError, kComponent,
               "Could not init xml parser with download manifest file at %s",
               pdm.manifestFilePath_.c_str());
        ok = false;
      }
      if (ok && !parser.stringValueForXQuery("//manifest/version", pdm.manifestVersion_)) {
        PdmLog(nelvo::kLogError, kComponent, "Could not find manifest version");
        ok = false;
      }
      int32_t count = 0;
      NelvoUtils::TLNodeList list{};
      if (ok) {
        list = parser.getNodeListForXQuery("//manifest/asset_list/asset", &count);
        if (count <= 0) {
          PdmLog(nelvo::kLogError, kComponent, "Could not find the asset info in manifest file");
          ok = false;
        }
      }
      for (int32_t i = 0; ok && i < count; ++i) {
        std::string assetXml;
        AssetBase* asset = nullptr;
        if (parser.getNodeXMLStringOfNode(parser.getNodeAtIndexFromNodeList(list, i), assetXml))
          asset = pdm.assetFactory_.createAsset(assetXml, pdm.initiator_.assetBaseUrl);
        if (asset == nullptr) {
          PdmLog(nelvo::kLogError, kComponent, "This asset type is not supported");
          ok = false;
          break;
        }
        pdm.currentAsset_.reset(asset);
        std::lock_guard hold(pdm.recordsLock_);
        pdm.status_.totalSize = asset->getAssetSize();
      }
      if (ok)
        done(stateId);
      else
        pdm.setError(Fatal(kPdmManifestOrValidationError), false);
      return;
    }

    case PARSE_ASSET_VALIDATION: {
      downloader.setValidator(nullptr);
      pdm.validator_.reset(pdm.validatorFactory_.createFromPath(pdm.validationFilePath_));
      if (!pdm.validator_) {
        PdmLog(nelvo::kLogWarn, kComponent,
               "Validation data for asset sequence number %u could not be initialized",
               static_cast<unsigned>(pdm.currentAsset_->getSequenceNumber()));
        pdm.setError(Fatal(kPdmManifestOrValidationError), false);
        return;
      }
      if (static_cast<int64_t>(pdm.validator_->getAssetSize()) !=
          pdm.currentAsset_->getAssetSize()) {
        PdmLog(nelvo::kLogError, kComponent,
               "The size of asset does not match with the size in the validator");
        pdm.setError(Fatal(kPdmManifestOrValidationError), false);
        return;
      }
      if (pdm.assetUrl_.rfind("http", 0) != 0)
        pdm.assetUrl_ = pdm.manifestFolderUrl_ + pdm.assetUrl_;
      done(stateId);
      PdmLog(nelvo::kLogTrace, kComponent, "Download Start %s",
             DownloadName(pdm.currentAsset_.get()).c_str());
      return;
    }

    case CHECK_ASSET_PRESENT: {
      const std::string present = Joined(pdm.operationLocation_, pdm.targetFileName_);
      if (pdm.validator_->isAssetValid(present)) {
        PdmLog(nelvo::kLogInfo, kComponent, "Asset is already downloaded and validated at '%s'",
               present.c_str());
        done(stateId);
        pdm.reportProgress(DOWNLOAD_ASSET, 0, true);
        // Straight on to the actions: nothing is downloaded, so nothing is
        // extracted while it downloads either.
        while (!pdm.stateCursor_.atEnd() && pdm.stateCursor_.current() != EXECUTE_ASSET_ACTIONS)
          pdm.stateCursor_.advance();
        return;
      }
      if (fu::PathExists(present))
        fu::DeleteFile(present);
      done(stateId);
      return;
    }

    case START_OVERLAPPED_EXTRACTION:
      pdm.extractManager_->setDownloadInput(pdm.assetUrl_, pdm.operationLocation_,
                                            pdm.targetFileName_);
      pdm.extractManager_->startOverlappedExtraction();
      done(stateId);
      return;

    case WAIT_OVERLAPPED_EXTRACTION: {
      int32_t state = pdm.extractManager_->getState();
      if (state == FileExtractManager::kCompleted || state == FileExtractManager::kFailed) {
        done(stateId);
        return;
      }
      std::lock_guard hold(pdm.recordsLock_);
      pdm.status_.extractedBytes = static_cast<int64_t>(pdm.extractManager_->getExtractedBytes());
      return;
    }

    case VALIDATE_ASSET_SIGNATURE:
      if (pdm.validateAssetSignature())
        done(stateId);
      else
        pdm.setError(Fatal(kPdmSignatureCheckFailed), false);
      return;

    case EXECUTE_ASSET_ACTIONS: {
      const std::string name = DownloadName(pdm.currentAsset_.get());
      PdmLog(nelvo::kLogTrace, kComponent, "Download END %s", name.c_str());
      PdmLog(nelvo::kLogTrace, kComponent, "Extraction Start %s", name.c_str());
      int32_t actionType = -1;
      void* detail = nullptr;
      int32_t result = pdm.currentAsset_->executeActions(actionType, detail);
      if (result == kActionFailed) {
        pdm.setError(Fatal(actionType == 0 ? kPdmActionTypeZeroFailed : kPdmExtractActionFailed),
                     false);
        return;
      }
      done(stateId);
      PdmLog(nelvo::kLogTrace, kComponent, "Extraction End %s", name.c_str());
      return;
    }

    case END:
      done(stateId);
      return;

    default:
      PdmLog(nelvo::kLogWarn, kComponent, "Unknown state %d received by PDM workflow Manager",
             stateId);
      return;
  }
}

}  // namespace PackageDownloadManager
}  // namespace talvo
