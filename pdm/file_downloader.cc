/*
 * Takes one file at a time from stored input through a download-engine handle to a final state.
 * initialize() records the paths and secures the shared library reference, initDownload() climbs
 * the handle through its setup states, startDownload() runs it, and close() brings the object back
 * to kNew for another file. While the engine runs, it calls handleDleCallback(), which checks
 * segments, forwards written ones and sets the state and error fields that callers poll. Those
 * fields are atomic because the reports arrive on engine threads.
 */
#include "pdm/file_downloader.h"

#include "nelvoutils/log_levels.h"
#include "nelvoutils/named_lock.h"
#include "pdm/file_extract_manager.h"
#include "pdm/pdm_logger.h"
#include "pdm/validator_base.h"

namespace talvo {
namespace PackageDownloadManager {

namespace {

constexpr const char* kComponent = "PDMWorkflowManager";

// The download-engine library reference every downloader of the process shares.
struct SharedLibRef {
  // Guards libRef and users together, so a release at zero users cannot fall between another
  // object's check of libRef and its own count.
  NamedLock lock{"PDMWorkflowManager::FileDownloader::ymrLibRef"};
  dle::DLELibRef* libRef = nullptr;
  int64_t users = 0;
};

// A function-local static is built on first use, and C++ makes that safe when several threads
// arrive at once.
SharedLibRef& Shared() {
  static SharedLibRef shared;
  return shared;
}

}  // namespace

// close() runs first because the handle was made from the library reference and must be gone
// before that may be released. With two counted downloaders, destroying one takes users from 2 to
// 1 and keeps the reference; destroying the second releases it. An object whose initialize() never
// succeeded was not counted and must not decrement.
FileDownloader::~FileDownloader() {
  close();
  if (!countedUser_)
    return;
  SharedLibRef& shared = Shared();
  ScopedLock hold(&shared.lock);
  if (--shared.users == 0 && shared.libRef != nullptr) {
    dle::releaseDownloadLibRef(&shared.libRef);
    shared.libRef = nullptr;
  }
}

bool FileDownloader::initialize(const std::string& serverPath, const std::string& targetFolder,
                                const std::string& targetFileName,
                                const std::string& headCallPath) {
  // The input is only stored here. It reaches the engine in initDownload() while the state is
  // kHandleCreated, so new paths for a downloader already set up take effect only after close().
  input_.serverfullpath = serverPath;
  input_.targetFolder = targetFolder;
  input_.targetFileName = targetFileName;
  input_.serverfullpathForHeadCall = headCallPath;
  SharedLibRef& shared = Shared();
  ScopedLock hold(&shared.lock);
  if (shared.libRef == nullptr) {
    int32_t code = dle::initializeDownloadLibRef(&shared.libRef);
    // An engine that reports it is already initialised counts as success; other nonzero codes fail
    // without counting this object as a user.
    if (code != 0 && code != dle::kAlreadyInitialised)
      return false;
  }
  // One user per object: reusing a downloader for the next file does not
  // count it again, so the reference goes with the last downloader.
  if (!countedUser_) {
    ++shared.users;
    countedUser_ = true;
  }
  return true;
}

// Replaces the whole set, including a segment size taken from a validator and stored proxy
// credentials, so call this before setValidator() and setProxyCredentials().
void FileDownloader::setPreferences(const dle::DLEPreferences& preferences) {
  preferences_ = preferences;
}

ValidatorBase* FileDownloader::setValidator(ValidatorBase* validator) {
  if (validator == validator_)
    return nullptr;
  ValidatorBase* previous = validator_;
  validator_ = validator;
  // Clearing the validator leaves the last segment size in place.
  if (validator != nullptr)
    preferences_.segmentSize = validator->getSegmentSize();
  return previous;
}

int32_t FileDownloader::setProxyCredentials(const std::string& user, const std::string& password) {
  preferences_.proxyUserName = user;
  preferences_.proxyPassword = password;
  // With a live handle the engine gets the new credentials at once; before that they wait in
  // preferences_ until initDownload() copies them.
  if (handle_ != nullptr)
    return dle::setFileDownloaderPreferences(&handle_, preferences_);
  return 0;
}

// The code only decides whether to ask: the stored details come from the engine's own error record
// for the handle. A zero code leaves earlier details untouched.
void FileDownloader::recordError(int32_t code) {
  if (code == 0)
    return;
  dle::DLEErrorInfo error;
  dle::getFileDownloaderError(&handle_, error);
  errorType_ = error.errorType;
  extendedErrorCode_ = error.extendedErrorCode;
  userRetryable_ = error.userRetryable;
}

// Each completed step is saved in state_, so a call after a failure starts at the step that failed
// instead of creating a second handle. From kReady on, no engine call is made.
bool FileDownloader::initDownload() {
  int32_t state = state_.load();
  if (state <= kNew) {
    int32_t code = dle::createFileDownloader(&Shared().libRef, &handle_);
    if (code != 0) {
      recordError(code);
      return false;
    }
    state_ = state = kHandleCreated;
  }
  if (state == kHandleCreated) {
    input_.preferences = preferences_;
    input_.resumeDownload = true;
    // The intercepts are registered before the engine is initialised, so this object is already
    // listening for these four kinds when work begins.
    for (uint32_t kind :
         {dle::DOWNLOAD_STATUS, dle::VALIDATE_SEGMENT, dle::SEGMENT_WRITTEN, dle::DOWNLOAD_ERROR}) {
      int32_t code = dle::addFileDownloaderIntercept(&handle_, static_cast<int32_t>(kind), this);
      if (code != 0) {
        recordError(code);
        return false;
      }
    }
    int32_t code = dle::initFileDownloader(&handle_, input_);
    if (code != 0) {
      recordError(code);
      return false;
    }
    state_ = state = kEngineInitialised;
  }
  if (state == kEngineInitialised) {
    // A single-stream download skips the size query, so remoteFileSize_ keeps what
    // setRemoteFileSize() gave it, or 0.
    if (!preferences_.singleStreamDownload) {
      uint64_t size = 0;
      bool ranges = false;
      int32_t code = dle::getFileDownloaderRemoteSize(&handle_, size, ranges);
      if (code != 0) {
        recordError(code);
        return false;
      }
      remoteFileSize_ = size;
      byteRangesSupported_ = ranges;
    }
    state_ = kReady;
  }
  isInitialized_ = true;
  return true;
}

bool FileDownloader::startDownload() {
  if (!isInitialized_)
    return false;
  int32_t code = dle::runFileDownloader(&handle_);
  if (code != 0) {
    recordError(code);
    return false;
  }
  // A report may already have ended the download; it keeps its state.
  int32_t ready = kReady;
  state_.compare_exchange_strong(ready, kRunning);
  return true;
}

bool FileDownloader::pause() {
  if (!isInitialized_) {
    PdmLog(nelvo::kLogInfo, kComponent, "FileDownload is not initialized. So, cannot pause it");
    return false;
  }
  // A refused pause records the error but leaves the state as it was, unlike a refused resume,
  // which ends in a stopped state.
  int32_t code = dle::pauseFileDownloader(&handle_);
  if (code == 0) {
    PdmLog(nelvo::kLogInfo, kComponent, "Download Paused");
    state_ = kPaused;
    return true;
  }
  PdmLog(nelvo::kLogInfo, kComponent, "Could not pause the download");
  recordError(code);
  return false;
}

bool FileDownloader::resume() {
  if (!isInitialized_) {
    PdmLog(nelvo::kLogInfo, kComponent, "Download could not be resumed isInitialize=false");
    return false;
  }
  int32_t code = dle::resumeFileDownloader(&handle_);
  if (code == 0) {
    PdmLog(nelvo::kLogTrace, kComponent, "Download Resumed");
    state_ = kRunning;
    return true;
  }
  PdmLog(nelvo::kLogWarn, kComponent, "Download could not be resumed");
  // Must come before the state is chosen, since it refreshes userRetryable_, which decides between
  // kStoppedRetryable and kStoppedFatal.
  recordError(code);
  state_ = userRetryable_.load() ? kStoppedRetryable : kStoppedFatal;
  return false;
}

bool FileDownloader::close() {
  if (!isInitialized_ && state_.load() == kNew)
    return false;
  // The handle may be null although the state has moved, since reports alone can change the state.
  if (handle_ != nullptr) {
    dle::stopFileDownloader(&handle_);
    dle::closeFileDownloader(&handle_);
  }
  handle_ = nullptr;
  isInitialized_ = false;
  state_ = kNew;
  // A size given through setRemoteFileSize() is lost here too and has to be set again for the next
  // file.
  remoteFileSize_ = 0;
  return true;
}

void FileDownloader::stateReached() {
  if (stateListener_)
    stateListener_();
}

float FileDownloader::getProgress() const {
  uint64_t remote = remoteFileSize_.load();
  // An unknown size gives 0 and avoids dividing by zero. With 50 of 200 bytes in, the result is 50
  // * 100 / 200 = 25.
  if (!isInitialized_ || remote == 0)
    return 0;
  return static_cast<float>(bytesDownloaded_.load()) * 100.0f / static_cast<float>(remote);
}

// The return value is the answer to the engine: 0 accepts the report, -7 refuses one without a
// record or size, and -5 rejects a segment that fails validation. The kind alone decides which
// record type the pointer is cast to, so the two must match.
int32_t FileDownloader::handleDleCallback(uint32_t kind, const void* record, int32_t size) {
  if (record == nullptr || size == 0)
    return -7;
  switch (kind) {
    case dle::VALIDATE_SEGMENT: {
      const auto* segment = static_cast<const dle::DLESegmentRecord*>(record);
      // Without a validator every segment passes.
      if (validator_ == nullptr ||
          validator_->isSegmentValid(segment->data, static_cast<uint32_t>(segment->size),
                                     static_cast<uint32_t>(segment->segmentNumber)))
        return 0;
      PdmLog(nelvo::kLogError, kComponent, "Segment %d of size %d is Invalid",
             static_cast<int>(segment->segmentNumber), static_cast<int>(segment->size));
      return -5;
    }
    case dle::SEGMENT_WRITTEN:
      if (extractManager_ != nullptr)
        extractManager_->segmentDownloaded(
            static_cast<int32_t>(static_cast<const dle::DLESegmentRecord*>(record)->segmentNumber));
      return 0;
    case dle::DOWNLOAD_ERROR: {
      const auto* error = static_cast<const dle::DLEErrorInfo*>(record);
      // The details are stored before the state, so a poller that sees a stopped state reads the
      // error that caused it.
      errorType_ = error->errorType;
      extendedErrorCode_ = error->extendedErrorCode;
      userRetryable_ = error->userRetryable;
      if (error->userRetryable) {
        PdmLog(nelvo::kLogWarn, kComponent,
               "A user retryable error has occured while downloading the file. errotType = %d "
               "extendedErrorCode = %d",
               error->errorType, static_cast<int>(error->extendedErrorCode));
        state_ = kStoppedRetryable;
      } else {
        PdmLog(nelvo::kLogError, kComponent,
               "Fatal error has occured. errotType = %d extendedErrorCode = %d", error->errorType,
               static_cast<int>(error->extendedErrorCode));
        state_ = kStoppedFatal;
      }
      stateReached();
      return 0;
    }
    case dle::DOWNLOAD_STATUS: {
      const auto* status = static_cast<const dle::DLEStatusRecord*>(record);
      bytesDownloaded_ = status->bytesDownloaded;
      // Other statuses update just the byte count; completion sets the state before the listener
      // is called, so the listener already sees kCompleted.
      if (status->downloadStatus == dle::kStatusCompleted) {
        state_ = kCompleted;
        stateReached();
      }
      return 0;
    }
    default:
      return 0;
  }
}

}  // namespace PackageDownloadManager
}  // namespace talvo
