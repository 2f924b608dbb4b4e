/*
 * Runs one download operation as a workflow stepped on a thread of its own, while clients read
 * copies of its status and error. The request is stored first, then starting it builds the state
 * list, prepares the folder and launches the thread, each turn of which runs at most one step
 * under the instance lock. The state word steers a turn: it runs a step, idles, or ends the
 * thread. Progress and errors are stored under a second, short lock and then passed to the client.
 * Teardown has a fixed order: cancel, join the thread, close the download, reset the extractor.
 */
#include "pdm/package_download_manager.h"

#include "nelvoutils/crypt_utils.h"
#include "nelvoutils/file_utils.h"
#include "nelvoutils/known_folders.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/run_folders.h"
#include "nelvoutils/string_utils.h"
#include "pdm/pdm_logger.h"
#include "platform/machine_names.h"
#include "platform/timing.h"

namespace talvo {
namespace PackageDownloadManager {

namespace fu = NelvoUtils::FileUtils;

namespace {

constexpr const char* kComponent = "PackageDownloadManager";

// One value for every instance in the process. It is atomic because a test may set it while
// manager threads read it.
std::atomic<int64_t> g_stepPeriodMs{100};

// True when at least one of the bits is set, not necessarily all, so a single call can ask about
// several states.
bool Has(uint32_t word, uint32_t bits) {
  return (word & bits) != 0;
}

}  // namespace

// The downloader is handed a bare pointer to the extractor and a listener that captures this. It
// is declared before the extractor, so member destruction would free the extractor first; close()
// shuts the download down before it comes to that.
PackageDownloadManager::PackageDownloadManager()
    : extractManager_(std::make_unique<FileExtractManager>()) {
  setStateWord(kPdmStateCreated);
  fileDownloader_.setExtractManager(extractManager_.get());
  fileDownloader_.setStateListener([this] { wakeManagerThread(); });
  extractManager_->setOwner(this);
}

PackageDownloadManager::~PackageDownloadManager() {
  close();
}

// Writes the word twice: the atomic for the manager thread's turns, and the status record for
// polling clients. It takes recordsLock_, which is not recursive, so a caller must have released
// that lock first, as setError does.
void PackageDownloadManager::setStateWord(uint32_t word) {
  stateWord_ = word;
  std::lock_guard hold(recordsLock_);
  status_.state = static_cast<int32_t>(word);
}

PDMStatus PackageDownloadManager::status() {
  std::lock_guard hold(recordsLock_);
  return status_;
}

void PackageDownloadManager::setTotalSize(int64_t size) {
  std::lock_guard hold(recordsLock_);
  status_.totalSize = size;
}

void PackageDownloadManager::setExtractedBytes(int64_t bytes) {
  std::lock_guard hold(recordsLock_);
  status_.extractedBytes = bytes;
}

PDMErrorInfo PackageDownloadManager::error() {
  std::lock_guard hold(recordsLock_);
  return error_;
}

// Both callers, setError and reportProgress, leave recordsLock_ before calling this, so a client
// may ask for the status or error from inside its callback without a deadlock. The kind goes by
// the address of a local copy, so a client that writes to it changes nothing here.
void PackageDownloadManager::sendToClient(int32_t kind, void* record, uint32_t size) {
  if (record_.initiator.client != nullptr)
    record_.initiator.client->handleClientAction(&kind, record, size);
}

// The two kinds that bring the manifest as XML need initiatorData but no initiatorUrl; the other
// kinds need the URL; all need operationUrl. The record is stored after the last check, so a
// refused call leaves an earlier accepted one as it was.
int32_t PackageDownloadManager::init(const PDMInitiatorData& initiator) {
  ScopedLock hold(&lock_);
  const bool fromXml = initiator.workflowKind == kWorkflowPackageFromManifestXml ||
                       initiator.workflowKind == kWorkflowPackageOverlapped;
  if (initiator.initiatorUrl.empty() && !fromXml) {
    PdmLog(nelvo::kLogError, kComponent,
           "Failed to Init PDM instance as the initiator URL is empty");
    return -10;
  }
  if (initiator.operationUrl.empty()) {
    PdmLog(nelvo::kLogError, kComponent,
           "Failed to Init PDM instance as the operation URL is empty");
    return -10;
  }
  if (initiator.initiatorData.empty() && fromXml) {
    PdmLog(nelvo::kLogError, kComponent,
           "Failed to Init PDM instance as the initiator data is empty");
    return -10;
  }
  record_.initiator = initiator;
  isInitialized_ = true;
  return 0;
}

// Fills the record's paths and URLs according to the workflow kind and makes the folder where the
// kind asks for it. It runs inside start(), under the instance lock and before the manager thread
// exists.
bool PackageDownloadManager::prepareOperationFolder() {
  record_.manifestFolderUrl = record_.initiator.initiatorUrl;
  size_t slash = record_.manifestFolderUrl.rfind('/');
  if (slash != std::string::npos)
    record_.manifestFolderUrl.resize(slash);
  switch (record_.initiator.workflowKind) {
    case kWorkflowPackageFromManifestUrl: {
      record_.manifestUrl = record_.initiator.initiatorUrl;
      // A later start of the same instance reuses the folder of the first one, so close() has a
      // single folder to delete.
      if (operationFolderMade_)
        return true;
      std::string folder;
      if (!NelvoUtils::GetKnownFolderPath(NelvoUtils::KnownFolder::kTemporary, folder)) {
        PdmLog(nelvo::kLogError, kComponent, "Failed to get temp location for download operations");
        return false;
      }
      std::string uuid;
      if (!StringUtils::GenerateUUID(uuid)) {
        PdmLog(nelvo::kLogError, kComponent,
               "Failed to generate GUIDString for download operations");
        return false;
      }
      PdmLog(nelvo::kLogTrace, kComponent, "GUID String generated for download operations is %s",
             uuid.c_str());
      // The folder is machine-wide, so it carries the machine-wide prefix.
      folder = platform::MachineWideName(folder);
      if (!fu::AppendPathComponent(folder, uuid)) {
        PdmLog(nelvo::kLogError, kComponent, "Failed to append GUID String to temp path");
        return false;
      }
      if (!fu::CreateDirectoryRecursive(folder, PDMLogger::getInstance().getLogger(), false)) {
        PdmLog(nelvo::kLogError, kComponent, "Failed to create directory at %s", folder.c_str());
        return false;
      }
      // A run killed before its end leaves the folder; the mark lets a later
      // run remove it.
      if (!NelvoUtils::MarkRunFolder(folder))
        PdmLog(nelvo::kLogWarn, kComponent, "Failed to mark %s as this run's", folder.c_str());
      record_.operationLocation = folder;
      // Set once the folder really exists. close() deletes the operation folder recursively on the
      // strength of this flag, so a failure above must leave it false.
      operationFolderMade_ = true;
      return true;
    }
    case kWorkflowSingleFile: {
      record_.operationLocation = record_.initiator.operationUrl;
      if (!fu::PathExists(record_.operationLocation)) {
        PdmLog(nelvo::kLogTrace, kComponent, "operation location does not exist so making one.");
        if (!fu::CreateDirectoryRecursive(record_.operationLocation,
                                          PDMLogger::getInstance().getLogger(), false)) {
          PdmLog(nelvo::kLogError, kComponent, "Filed to create directory at path: %s",
                 record_.operationLocation.c_str());
          return false;
        }
      }
      record_.assetUrl = record_.initiator.initiatorUrl;
      record_.headCallUrl = record_.initiator.headCallUrl;
      record_.targetFileName = record_.initiator.targetFileName;
      if (record_.targetFileName.empty())
        record_.targetFileName = record_.assetUrl.substr(record_.assetUrl.rfind('/') + 1);
      record_.downloadedFilePath = record_.operationLocation;
      fu::AppendPathComponent(record_.downloadedFilePath, record_.targetFileName);
      return true;
    }
    case kWorkflowPackageFromManifestXml:
    case kWorkflowPackageOverlapped:
      record_.operationLocation = record_.initiator.operationUrl;
      record_.manifestXml = record_.initiator.initiatorData;
      // Unlike the single-file kind, these kinds expect the client to have made the folder. The
      // location is recorded even when this fails.
      if (!fu::PathExists(record_.operationLocation)) {
        PdmLog(nelvo::kLogTrace, kComponent, "operation location does not exist.");
        return false;
      }
      return true;
    default:
      return true;
  }
}

// Returns 0 once the thread runs, -40 before a successful init, kAlreadyInitialised when the state
// does not allow a start, and -1 when no thread could be made. The lock is taken twice, with the
// join of an earlier thread in the gap between.
int32_t PackageDownloadManager::start() {
  {
    ScopedLock hold(&lock_);
    if (!isInitialized_)
      return -40;
    uint32_t word = stateWord_.load();
    // A paused operation and a retryable stop are refused as well: their manager thread is still
    // alive and idling, and a second one would step the same cursor.
    if (word != kPdmStateStoppedFatal && word != kPdmStateCreated && word != kPdmStateCompleted) {
      PdmLog(nelvo::kLogInfo, kComponent, "PDM is either running already or closed");
      return dle::kAlreadyInitialised;
    }
  }
  // A thread of an earlier start has ended or ends at its next turn (the
  // state word says so); it needs the instance lock for that turn.
  if (managerThreadHeld_) {
    managerThread_.join();
    managerThreadHeld_ = false;
  }
  ScopedLock hold(&lock_);
  workflowGenerator_.generate(this);
  // A failure is logged where it happens; the workflow's first file step
  // then fails on its own.
  prepareOperationFolder();
  // The new thread cannot take its first turn until this function gives up the instance lock. By
  // then the word says running; otherwise the thread could read the created state and leave at
  // once.
  if (!managerThread_.create(&PackageDownloadManager::managerThreadMain, this)) {
    PdmLog(nelvo::kLogError, kComponent, "Could not make manager thread");
    PdmLog(nelvo::kLogError, kComponent, "Failed to run the thread for the workflow");
    return -1;
  }
  managerThreadHeld_ = true;
  // Running from here on, so that a second start is refused at once.
  setStateWord(kPdmStateRunning);
  return 0;
}

void PackageDownloadManager::managerThreadMain(void* self) {
  static_cast<PackageDownloadManager*>(self)->managerThread();
}

// The flag is set under turnLock_, so a wake that arrives while a step is running is not lost: the
// next wait returns immediately. Several wakes before that wait merge into one turn. The instance
// lock is not needed here, so a step holding it may cause a wake.
void PackageDownloadManager::wakeManagerThread() {
  std::lock_guard hold(turnLock_);
  turnRequested_ = true;
  turnChanged_.notify_one();
}

void PackageDownloadManager::SetStepPeriodForTesting(std::chrono::milliseconds period) {
  g_stepPeriodMs = period.count();
}

// Returns on a wake or when the period runs out, without saying which, since the turn reads the
// state afresh anyway. The flag is cleared before the turn, so a wake during the turn counts for
// the next wait.
void PackageDownloadManager::waitForTurn() {
  std::unique_lock hold(turnLock_);
  turnChanged_.wait_for(hold,
                        platform::Timing::Real(std::chrono::milliseconds(g_stepPeriodMs.load())),
                        [this] { return turnRequested_; });
  turnRequested_ = false;
}

// The loop ends in two ways: the state word tells it to stop, or the last step reports the end of
// the workflow, and just the second writes a completed state.
void PackageDownloadManager::managerThread() {
  PDMWorkflowManager manager(this);
  bool movedOn = true;  // the first step has nothing to wait for
  for (;;) {
    // A step that found nothing to do waits for the tick or for what it waits
    // on; one that moved the workflow on is followed by the next at once.
    if (!movedOn)
      waitForTurn();
    movedOn = false;
    lock_.lock();
    uint32_t word = stateWord_.load();
    // The word is left as it is, so the created state set by cancel(), or the fatal stop set by
    // setError(), remains what clients see.
    if (Has(word, kPdmStateStoppedFatal | kPdmStateCreated | kPdmStateCompleted)) {
      lock_.unlock();
      return;
    }
    // While paused or stopped for a retry no step runs, and movedOn stays false, so the thread
    // sleeps between these checks instead of spinning.
    if (!Has(word, kPdmStatePaused | kPdmStateStoppedRetryable)) {
      const uint32_t index = stateCursor_.index();
      const int32_t downloaderState = fileDownloader_.getState();
      // A result of 1 ends the workflow. The break leaves the loop with the lock still held, and
      // it is released after the final state has been stored.
      if (stateCursor_.step(manager, this) == 1)
        break;
      // Either change counts. A step that merely started a download leaves the index where it was
      // but changes the downloader's state, and so is followed by another without a wait.
      movedOn = stateCursor_.index() != index || fileDownloader_.getState() != downloaderState;
    }
    lock_.unlock();
  }
  // For the overlapped kind the word also tells how the unpacking went. An extractor that is not
  // in its failed state counts as extracted, even if it had nothing to unpack.
  uint32_t done = kPdmStateCompleted;
  if (record_.initiator.workflowKind == kWorkflowPackageOverlapped)
    done = extractManager_->getState() == FileExtractManager::kFailed
               ? kPdmStateCompletedExtractionFailed
               : kPdmStateCompletedExtracted;
  setStateWord(done);
  lock_.unlock();
}

// Taking the instance lock means waiting for a step in progress, so no step runs while the
// download is being closed. Having nothing to cancel is a success and returns 0.
int32_t PackageDownloadManager::cancel() {
  ScopedLock hold(&lock_);
  if (!isInitialized_)
    return -40;
  uint32_t word = stateWord_.load();
  if (word == kPdmStateCompleted || word == kPdmStateCreated || word == kPdmStateStoppedFatal) {
    PdmLog(nelvo::kLogTrace, kComponent, "PDM is already complete so no need to cancel.");
    return 0;
  }
  handleClientAction(kClientCancel);
  setStateWord(kPdmStateCreated);
  wakeManagerThread();
  return 0;
}

// May be called more than once, as the destructor does after an explicit close. On an instance
// that was not initialised cancel() just returns -40, and the releases below still run.
void PackageDownloadManager::close() {
  if (closed_)
    return;
  closed_ = true;
  cancel();
  PdmLog(nelvo::kLogTrace, kComponent, "Workflow closed, waiting for manager thread.");
  // Joined without the instance lock, which the thread needs for the turn in which it sees the
  // cancelled state.
  if (managerThreadHeld_) {
    int errorCode = 0;
    if (!managerThread_.join(&errorCode))
      PdmLog(nelvo::kLogWarn, kComponent, "Failed to wait for the thread. Error Code : %d",
             errorCode);
    managerThreadHeld_ = false;
  }
  // With the workflow thread gone, the download (whose engine threads report
  // into the extractor) goes before the extractor does.
  fileDownloader_.close();
  extractManager_->reset();
  if (record_.initiator.workflowKind == kWorkflowPackageFromManifestUrl && operationFolderMade_)
    fu::DeleteDirectory(record_.operationLocation, true, PDMLogger::getInstance().getLogger(),
                        false, true);
  // The downloader lets go of the validator before the record frees it.
  fileDownloader_.setValidator(nullptr);
  record_.currentAsset.reset();
  record_.validator.reset();
}

// Takes no lock itself. cancel() calls it with the instance lock held, which also keeps the
// manager thread from moving the cursor in the meantime.
void PackageDownloadManager::handleClientAction(int32_t action) {
  if (stateCursor_.atEnd()) {
    PdmLog(nelvo::kLogTrace, kComponent,
           "State machine is going to end so no need to handle any client action on that.");
    return;
  }
  const int32_t current = stateCursor_.current();
  const bool downloading = current == DOWNLOAD_ASSET_MANIFEST ||
                           current == DOWNLOAD_ASSET_VALIDATION || current == DOWNLOAD_ASSET;
  switch (action) {
    case kClientPause:
      if (!downloading)
        return;
      if (fileDownloader_.getState() == FileDownloader::kRunning)
        fileDownloader_.pause();
      else
        PdmLog(nelvo::kLogTrace, kComponent,
               "State of file downloader is %d which is not downloading state so not taking any "
               "step for pausing, just pausing the state machine.",
               fileDownloader_.getState());
      return;
    case kClientResume: {
      // The stream preference is set anew from the state being resumed, replacing the client's
      // value: one stream for the validation data, no such limit for the manifest and the asset.
      if (current == DOWNLOAD_ASSET_MANIFEST || current == DOWNLOAD_ASSET)
        record_.initiator.preferences.singleStreamDownload = false;
      else if (current == DOWNLOAD_ASSET_VALIDATION)
        record_.initiator.preferences.singleStreamDownload = true;
      fileDownloader_.setProxyCredentials(record_.initiator.preferences.proxyUserName,
                                          record_.initiator.preferences.proxyPassword);
      int32_t state = fileDownloader_.getState();
      if (state == FileDownloader::kPaused || state == FileDownloader::kStoppedRetryable) {
        fileDownloader_.resume();
      } else if (state == FileDownloader::kStoppedFatal) {
        fileDownloader_.close();
        extractManager_->stopExtraction();
      } else {
        PdmLog(nelvo::kLogTrace, kComponent,
               "State of file downloader is %d so not taking any step to resume, just resuming "
               "the state machine",
               state);
      }
      return;
    }
    case kClientCancel:
      if (downloading) {
        fileDownloader_.close();
        extractManager_->stopExtraction();
      }
      return;
    default:
      return;
  }
}

// Turns the downloader's error type into the code shown to the client. Types -100, -90, -80 and
// -70 share one file error code, the listed ones pass through unchanged, and the rest become
// kPdmOtherEngineError. The raw type survives as the "G:" entry of the trail.
void PackageDownloadManager::setDownloadError() {
  int32_t type = fileDownloader_.getErrorType();
  int32_t code = kPdmOtherEngineError;
  switch (type) {
    case -100:
      PdmLog(nelvo::kLogInfo, kComponent,
             "File already exist. This should not happen because packages is downloaded in new "
             "GUID folder and file is send by client so should not be there already.");
      code = kPdmEngineFileError;
      break;
    case -90:
    case -80:
    case -70:
      code = kPdmEngineFileError;
      break;
    case -60:
    case -50:
    case -45:
    case -30:
    case -20:
    case -15:
    case -10:
    case -8:
    case -4:
      code = type;
      break;
    default:
      break;
  }
  PDMErrorInfo error;
  error.errorCode = code;
  error.isRetryable = fileDownloader_.isUserRetryable();
  error.errorTrail = "G:" + std::to_string(type);
  error.errorDetail = fileDownloader_.getInput().serverfullpath;
  // Must be stored before setError, which reads it for the "PS:" entry.
  lastExtendedErrorCode_ = fileDownloader_.getExtendedErrorCode();
  setError(error, true);
}

// Builds the trail from the innermost cause outwards by putting each entry in front. "G:-30" with
// extended code 10020 becomes "PS:10020,G:-30" and then "P:-30,PS:10020,G:-30". An empty trail
// gets no comma: "P:-220".
void PackageDownloadManager::setError(const PDMErrorInfo& error, bool addExtendedCode) {
  auto prepend = [](std::string& trail, const std::string& entry) {
    trail = trail.empty() ? entry : entry + "," + trail;
  };
  PDMErrorInfo stored = error;
  if (addExtendedCode)
    prepend(stored.errorTrail, "PS:" + std::to_string(lastExtendedErrorCode_));
  prepend(stored.errorTrail, "P:" + std::to_string(error.errorCode));
  {
    std::lock_guard hold(recordsLock_);
    error_ = stored;
  }
  // Stored before the state word says stopped: a client that polls the state
  // reads the error that stopped it, never an empty one.
  setStateWord(error.isRetryable ? kPdmStateStoppedRetryable : kPdmStateStoppedFatal);
  sendToClient(kPdmActionError, &error_, sizeof error_);
}

// Scales a state's own percentage to its share of the whole. With a manifest URL the shares are 5,
// 5, 70 and 20, so an asset half downloaded gives 10 + 50 * 70 / 100 = 45. With manifest XML they
// are 5 and 95, and a single file has all 100.
void PackageDownloadManager::reportProgress(int32_t stateType, int32_t percentage, bool finished) {
  const int32_t d = finished ? 100 : percentage;
  int32_t share = 0;
  switch (record_.initiator.workflowKind) {
    case kWorkflowPackageFromManifestUrl:
      if (stateType == DOWNLOAD_ASSET_MANIFEST || stateType == DOWNLOAD_ASSET_VALIDATION)
        share = d / 20;
      else if (stateType == DOWNLOAD_ASSET)
        share = d * 70 / 100;
      else if (stateType == EXECUTE_ASSET_ACTIONS)
        share = d / 5;
      break;
    case kWorkflowSingleFile:
      if (stateType == DOWNLOAD_ASSET)
        share = d;
      break;
    case kWorkflowPackageFromManifestXml:
    case kWorkflowPackageOverlapped:
      if (stateType == DOWNLOAD_ASSET_VALIDATION)
        share = d / 20;
      else if (stateType == DOWNLOAD_ASSET)
        share = d * 95 / 100;
      break;
    default:
      break;
  }
  bool grew = false;
  {
    std::lock_guard hold(recordsLock_);
    // The client hears of growth alone; a repeated or smaller value is dropped.
    if (progressBase_ + share > status_.progress) {
      status_.progress = progressBase_ + share;
      grew = true;
    }
  }
  if (grew)
    sendToClient(kPdmActionProgress, &status_, sizeof status_);
  // The share joins the base when its state is finished, so the next state counts on from there.
  if (finished)
    progressBase_ += share;
}

// False when no verified chain could be read as well as when the chain names someone else; just
// the latter is logged here. A request that waives the check gets true.
bool PackageDownloadManager::validateAssetSignature() {
  if (!record_.initiator.validateSignature)
    return true;
  std::string chain;
  // True means that no verified chain was read.
  if (CryptUtils::GetCANameChain(record_.downloadedFilePath, chain))
    return false;
  if (!CryptUtils::IsMakerPublisher(chain)) {
    PdmLog(nelvo::kLogError, "validateAssetSignature",
           "KOZ Helper: Process certificate didnt match to Talvo certificate!");
    return false;
  }
  return true;
}

// Zero until an asset has been chosen; the segment size below is likewise zero without a
// validator.
int64_t PackageDownloadManager::extractionAssetSize() const {
  return record_.currentAsset ? record_.currentAsset->getAssetSize() : 0;
}

uint64_t PackageDownloadManager::extractionSegmentSize() const {
  return record_.validator ? record_.validator->getSegmentSize() : 0;
}

// The client owns the instance and gives it back through destroyPackageDownloadManager.
void createPackageDownloadManager(PackageDownloadManager** instance) {
  if (instance != nullptr)
    *instance = new PackageDownloadManager();
}

// A null handle gets the same -10 as a refused record.
int32_t initPackageDownloadManager(PackageDownloadManager** instance,
                                   const PDMInitiatorData& initiator) {
  if (instance == nullptr || *instance == nullptr)
    return -10;
  return (*instance)->init(initiator);
}

int32_t startPackageDownloadManager(PackageDownloadManager** instance) {
  if (instance == nullptr || *instance == nullptr)
    return -40;
  return (*instance)->start();
}

// With a null handle the caller's status is left untouched.
void getPackageDownloadManagerStatus(PackageDownloadManager** instance, PDMStatus& status) {
  if (instance != nullptr && *instance != nullptr)
    status = (*instance)->status();
}

int32_t getPackageDownloadManagerError(PackageDownloadManager** instance, PDMErrorInfo& error) {
  if (instance == nullptr || *instance == nullptr)
    return -40;
  error = (*instance)->error();
  return 0;
}

// Blocks until the manager thread has ended, because the destructor closes the operation. Clearing
// the client's pointer makes a second call harmless.
void destroyPackageDownloadManager(PackageDownloadManager** instance) {
  if (instance == nullptr || *instance == nullptr)
    return;
  delete *instance;
  *instance = nullptr;
}

}  // namespace PackageDownloadManager
}  // namespace talvo
