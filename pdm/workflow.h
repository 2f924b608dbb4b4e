#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace talvo {
namespace PackageDownloadManager {

class PackageDownloadManager;

// The states a package operation runs through, one step at a time.
enum WorkflowState : int32_t {
  DOWNLOAD_ASSET_MANIFEST = 0,
  PARSE_ASSET_MANIFEST = 1,
  DOWNLOAD_ASSET_VALIDATION = 2,
  PARSE_ASSET_VALIDATION = 3,
  CHECK_ASSET_PRESENT = 4,
  START_OVERLAPPED_EXTRACTION = 5,
  DOWNLOAD_ASSET = 6,
  WAIT_OVERLAPPED_EXTRACTION = 7,
  VALIDATE_ASSET_SIGNATURE = 8,
  EXECUTE_ASSET_ACTIONS = 9,
  END = 10,
};

class WorkflowGeneratorBase {
 public:
  virtual ~WorkflowGeneratorBase() = default;
  // True when an instance is given.
  virtual bool generate(PackageDownloadManager* instance);
  const std::vector<int32_t>& currentList() const { return current_; }

 protected:
  std::vector<int32_t> current_;
};

// Holds the state list of every workflow kind. In kinds 2 and 3 a present asset
// that validates skips straight to its actions (in kind 3 there is then
// nothing to download or extract while downloading).
class PDMWorkflowGenerator : public WorkflowGeneratorBase {
 public:
  PDMWorkflowGenerator();
  // Copies the list of the instance's kind (empty for an unknown kind).
  bool generate(PackageDownloadManager* instance) override;

 private:
  std::map<int32_t, std::vector<int32_t>> lists_;
};

class WorkflowManagerBase {
 public:
  virtual ~WorkflowManagerBase() = default;
  virtual void runState(int32_t stateId, PackageDownloadManager* instance, uint32_t index);
};

// Runs one state's handler per call, looked up in a table of one method per
// state. Every handler may be called again until it declares its state done:
// a download state starts its download once and afterwards only looks at the
// file downloader's state. Handlers work on the instance's workflow record and
// the parts the instance lends them; they run with the instance lock held.
class PDMWorkflowManager : public WorkflowManagerBase {
 public:
  explicit PDMWorkflowManager(PackageDownloadManager* instance) : instance_(instance) {}
  void runState(int32_t stateId, PackageDownloadManager* instance, uint32_t index) override;

 private:
  using Handler = void (PDMWorkflowManager::*)(PackageDownloadManager&);
  static const std::map<int32_t, Handler>& handlers();

  void downloadManifest(PackageDownloadManager& pdm);
  void parseManifest(PackageDownloadManager& pdm);
  void downloadValidation(PackageDownloadManager& pdm);
  void parseValidation(PackageDownloadManager& pdm);
  void checkAssetPresent(PackageDownloadManager& pdm);
  void startOverlappedExtraction(PackageDownloadManager& pdm);
  void downloadAsset(PackageDownloadManager& pdm);
  void waitOverlappedExtraction(PackageDownloadManager& pdm);
  void validateAssetSignature(PackageDownloadManager& pdm);
  void executeAssetActions(PackageDownloadManager& pdm);
  void end(PackageDownloadManager& pdm);

  // One turn of a download state's file: prepares, starts or watches it.
  // True once the file is complete; a failure is stored as the download error.
  bool driveDownload(PackageDownloadManager& pdm, int32_t state);
  // A finished download state: closes the file and counts its whole share.
  void finishDownload(PackageDownloadManager& pdm, int32_t state, const char* doneLine);
  // Logs the state's done line (TRACE) and moves on to the next state.
  void stateDone(PackageDownloadManager& pdm, const char* doneLine);

  int32_t currentState_ = -1;
  PackageDownloadManager* instance_;
};

// The instance's position in the current state list; never rewound.
class PDMStateCursor {
 public:
  explicit PDMStateCursor(const WorkflowGeneratorBase& generator) : generator_(generator) {}
  // 1 when the list is exhausted; otherwise runs the current state and gives 0.
  int32_t step(WorkflowManagerBase& manager, PackageDownloadManager* instance);
  // The current state id, or 1 at the end.
  int32_t current() const;
  bool atEnd() const { return index_ >= generator_.currentList().size(); }
  void advance() { ++index_; }
  uint32_t index() const { return index_; }

 private:
  uint32_t index_ = 0;
  const WorkflowGeneratorBase& generator_;
};

}  // namespace PackageDownloadManager
}  // namespace talvo
