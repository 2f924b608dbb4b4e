#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "pdm/actions.h"

namespace talvo {
namespace PackageDownloadManager {

enum AssetKind : int32_t {
  kAssetBinary = 2,
  kAssetDMG = 3,
  kAssetZIP = 4,
};

// One asset of a manifest: a file to download, its validation data and the
// actions to run on it afterwards.
class AssetBase {
 public:
  explicit AssetBase(int32_t assetKind) : assetKind_(assetKind) {}
  AssetBase(const AssetBase&) = delete;
  AssetBase& operator=(const AssetBase&) = delete;

  virtual int32_t getSequenceNumber() const { return sequenceNumber_; }
  virtual std::string getAssetUrl() const { return assetUrl_; }
  virtual std::string getValidationUrl() const { return validationUrl_; }
  // Reads the asset's XML text; `baseUrl` must be set first.
  virtual bool initialize(const std::string& assetXml);
  virtual std::string getDownloadedFilePath() const { return downloadedFilePath_; }
  virtual void setFilePaths(const std::string& downloadedFilePath,
                            const std::string& extractionPath);
  virtual ~AssetBase();
  // Runs the actions in sequence order from where the last call stopped:
  // kActionDone, kActionCallAgain (the same action runs again next time) or
  // kActionFailed (the next call starts over). `actionType` receives the type
  // of the last action run and is untouched when there is none.
  virtual int32_t executeActions(int32_t& actionType, void*& detail);

  int32_t getAssetKind() const { return assetKind_; }
  int64_t getAssetSize() const { return assetSize_; }
  const std::string& getBaseUrl() const { return baseUrl_; }
  void setBaseUrl(const std::string& baseUrl) { baseUrl_ = baseUrl; }
  const std::string& getExtractionPath() const { return extractionPath_; }
  size_t getActionCount() const { return actions_.size(); }

 protected:
  using ActionMap = std::map<uint32_t, std::unique_ptr<ActionBase>>;

  int32_t sequenceNumber_ = 0;
  ActionMap actions_;
  ActionMap::iterator actionCursor_ = actions_.end();
  bool actionsInProgress_ = false;
  int32_t assetKind_;
  std::string baseUrl_;
  std::string assetUrl_;
  std::string validationUrl_;
  int64_t assetSize_ = 0;
  ActionFactory actionFactory_;
  std::string downloadedFilePath_;
  std::string extractionPath_;
};

// A plain file: nothing to unpack.
class BinaryAsset : public AssetBase {
 public:
  BinaryAsset() : AssetBase(kAssetBinary) {}
};

// An asset whose file is unpacked into the extraction folder.
class CompressedAssetBase : public AssetBase {
 public:
  using AssetBase::AssetBase;
  // Unpacks the downloaded file: kActionDone or kActionFailed.
  virtual int32_t extract() = 0;
};

}  // namespace PackageDownloadManager
}  // namespace talvo
