#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "nelvoutils/named_lock.h"
#include "nelvoutils/posix_thread.h"
#include "pdm/file_downloader.h"
#include "pdm/file_extract_manager.h"
#include "pdm/pdm_records.h"
#include "pdm/workflow.h"
#include "pdm/workflow_record.h"

namespace talvo {
namespace PackageDownloadManager {

// Client actions of `handleClientAction`.
enum PDMClientRequest : int32_t {
  kClientPause = 0,
  kClientResume = 1,
  kClientCancel = 2,
};

// One download operation: a package from its manifest (validated segment by
// segment, then its actions run) or a single file. Runs its workflow on a
// manager thread of its own, one step at a time under the instance lock: a
// step that moved the workflow on (a state done, the file downloader in a new
// state) is followed by the next at once; one that found nothing to do waits
// for the 100 ms tick or until the download or the extraction ends, or the
// operation is cancelled. Clients poll the status and error records, which are
// copied under a small lock of their own so a poll never waits for a step.
//
// `start` marks the operation running before it returns, so a second start is
// refused at once, and joins the thread of an earlier, finished run outside
// the instance lock. Kind 0 downloads into "/tmp/" + the machine-wide name of a
// new UUID, removed (never following a link) when the instance goes. Closing
// cancels, joins the manager thread, then closes the download before the
// extractor it reports into is reset. The signature check reads the file's
// verified chain (the detached "<file>.p7s" against the configured anchor)
// and asks whether it names the maker.
class PackageDownloadManager final : public ExtractionOwner {
 public:
  PackageDownloadManager();
  ~PackageDownloadManager();
  PackageDownloadManager(const PackageDownloadManager&) = delete;
  PackageDownloadManager& operator=(const PackageDownloadManager&) = delete;

  int32_t init(const PDMInitiatorData& initiator);
  int32_t start();
  PDMStatus status();
  PDMErrorInfo error();
  // The longest wait between two steps (nominal, 100 ms); tests lengthen it to
  // show that nothing waits for it.
  static void SetStepPeriodForTesting(std::chrono::milliseconds period);
  // Moves a running operation to the created state (8); the manager thread
  // ends at its next turn.
  int32_t cancel();
  // Cancels, joins the manager thread and releases everything the operation holds.
  void close();

  void handleClientAction(int32_t action);
  void setDownloadError();
  void setError(const PDMErrorInfo& error, bool addExtendedCode);
  void reportProgress(int32_t stateType, int32_t percentage, bool finished);
  bool validateAssetSignature();

  int64_t extractionAssetSize() const override;
  uint64_t extractionSegmentSize() const override;
  std::string extractionFolder() const override { return record_.initiator.extractionFolder; }
  int32_t extractionEntryCoding() const override { return record_.initiator.entryCoding; }
  void extractionEnded() override { wakeManagerThread(); }

  uint32_t stateWord() const { return stateWord_.load(); }
  const std::string& operationLocation() const { return record_.operationLocation; }
  int32_t workflowKind() const { return record_.initiator.workflowKind; }

  // What the workflow's states work on, lent to them while they run on the
  // manager thread with the instance lock held.
  PDMWorkflowRecord& workflowRecord() { return record_; }
  FileDownloader& fileDownloader() { return fileDownloader_; }
  FileExtractManager& extractManager() { return *extractManager_; }
  PDMStateCursor& stateCursor() { return stateCursor_; }
  // The status fields the states fill, under the records' lock.
  void setTotalSize(int64_t size);
  void setExtractedBytes(int64_t bytes);

 private:
  static void managerThreadMain(void* self);
  void managerThread();
  // Ends the manager thread's wait for its next turn early.
  void wakeManagerThread();
  void waitForTurn();
  bool prepareOperationFolder();
  void setStateWord(uint32_t word);
  void sendToClient(int32_t kind, void* record, uint32_t size);

  int32_t progressBase_ = 0;
  bool isInitialized_ = false;
  PDMStatus status_;
  int64_t lastExtendedErrorCode_ = 0;
  PDMErrorInfo error_;
  PDMWorkflowRecord record_;
  // The manager thread's wait between steps; before the parts that end it.
  std::mutex turnLock_;
  std::condition_variable turnChanged_;
  bool turnRequested_ = false;
  PDMWorkflowGenerator workflowGenerator_;
  PosixThread managerThread_;
  bool managerThreadHeld_ = false;
  PDMStateCursor stateCursor_{workflowGenerator_};
  FileDownloader fileDownloader_;
  std::unique_ptr<FileExtractManager> extractManager_;
  std::atomic<uint32_t> stateWord_{kPdmStateCreated};
  NamedLock lock_;
  // Guards the status and error records against a half-written copy.
  std::mutex recordsLock_;
  bool operationFolderMade_ = false;
  bool closed_ = false;
};

// The handle functions. Each takes the address of the client's instance pointer.
void createPackageDownloadManager(PackageDownloadManager** instance);
// 0; -10 when the record is refused.
int32_t initPackageDownloadManager(PackageDownloadManager** instance,
                                   const PDMInitiatorData& initiator);
// 0; -40 not initialised; 30 running already or closed; -1 no thread.
int32_t startPackageDownloadManager(PackageDownloadManager** instance);
void getPackageDownloadManagerStatus(PackageDownloadManager** instance, PDMStatus& status);
int32_t getPackageDownloadManagerError(PackageDownloadManager** instance, PDMErrorInfo& error);
void destroyPackageDownloadManager(PackageDownloadManager** instance);

}  // namespace PackageDownloadManager
}  // namespace talvo
