#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "download/dle_records.h"
#include "download/file_downloader_handle.h"

namespace talvo {
namespace PackageDownloadManager {

class FileExtractManager;
class ValidatorBase;

// Drives one file download through the download engine at a time and turns
// the engine's reports into a small state the package workflow polls. Each
// downloaded segment is checked with the asset's validator; written segments
// are passed on to the overlapped extractor.
class FileDownloader : public dle::IDleIntercept {
 public:
  enum State : int32_t {
    kNew = 0,
    kHandleCreated = 1,
    kEngineInitialised = 2,
    kReady = 3,
    kRunning = 4,
    kPaused = 5,
    kStoppedRetryable = 7,
    kStoppedFatal = 8,
    kCompleted = 9,
  };

  FileDownloader() = default;
  ~FileDownloader() override;
  FileDownloader(const FileDownloader&) = delete;
  FileDownloader& operator=(const FileDownloader&) = delete;

  bool initialize(const std::string& serverPath, const std::string& targetFolder,
                  const std::string& targetFileName, const std::string& headCallPath);
  void setPreferences(const dle::DLEPreferences& preferences);
  // The previous validator, or null when the same one is set again. The
  // download's segment size follows the validator's.
  ValidatorBase* setValidator(ValidatorBase* validator);
  void setRemoteFileSize(uint64_t size) { remoteFileSize_ = size; }
  int32_t setProxyCredentials(const std::string& user, const std::string& password);
  void setExtractManager(FileExtractManager* extractManager) { extractManager_ = extractManager; }
  // Called on an engine thread when the download completes or stops on an
  // error, so that whoever polls the state can look at once. Set before the
  // first download.
  void setStateListener(std::function<void()> listener) { stateListener_ = std::move(listener); }

  bool initDownload();
  bool startDownload();
  bool pause();
  bool resume();
  bool close();

  int32_t getState() const { return state_.load(); }
  bool isInitialized() const { return isInitialized_; }
  bool isUserRetryable() const { return userRetryable_.load(); }
  int32_t getErrorType() const { return errorType_.load(); }
  int64_t getExtendedErrorCode() const { return extendedErrorCode_.load(); }
  float getProgress() const;
  const dle::DLEInputStructure& getInput() const { return input_; }
  const dle::DLEPreferences& getPreferences() const { return preferences_; }

  int32_t handleDleCallback(uint32_t kind, const void* record, int32_t size) override;

 private:
  void recordError(int32_t code);
  void stateReached();

  dle::FileDownloaderHandle* handle_ = nullptr;
  dle::DLEInputStructure input_;
  std::atomic<uint64_t> remoteFileSize_{0};
  std::atomic<uint64_t> bytesDownloaded_{0};
  bool isInitialized_ = false;
  bool byteRangesSupported_ = false;
  std::atomic<int32_t> state_{kNew};
  dle::DLEPreferences preferences_;
  ValidatorBase* validator_ = nullptr;
  FileExtractManager* extractManager_ = nullptr;
  std::function<void()> stateListener_;
  std::atomic<int32_t> errorType_{0};
  std::atomic<int64_t> extendedErrorCode_{0};
  std::atomic<bool> userRetryable_{false};
  // Whether this object counts as a user of the shared library reference.
  bool countedUser_ = false;
};

}  // namespace PackageDownloadManager
}  // namespace talvo
