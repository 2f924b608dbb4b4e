#include "download/download_global_data.h"

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "download/dle_jobs.h"
#include "download/engine_log.h"
#include "download/local_file_utils.h"
#include "nelvoutils/gzip_inflate.h"
#include "platform/timing.h"

namespace dle {
namespace {

using platform::Timing;
using namespace std::chrono_literals;

// A compressed single-stream answer is inflated in memory: at most this much.
constexpr size_t kMaxInflatedFile = size_t{1} << 30;

time_t NowSeconds() {
  return static_cast<time_t>(Timing::NowMs() / 1000);
}

// Decimal digits only; anything else makes the value 0.
uint64_t MetaNumber(const std::map<std::string, std::string>& headers, const char* key) {
  auto found = headers.find(key);
  if (found == headers.end())
    return 0;
  uint64_t value = 0;
  if (!parseDecimal(found->second.c_str(), found->second.size(), value))
    return 0;
  return value;
}

std::string MetaText(const std::map<std::string, std::string>& headers, const char* key) {
  auto found = headers.find(key);
  return found == headers.end() ? std::string() : found->second;
}

bool ReadWholeFile(const std::string& path, std::string& data) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file)
    return false;
  char buffer[65536];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0)
    data.append(buffer, got);
  const bool ok = !std::ferror(file);
  std::fclose(file);
  return ok;
}

}  // namespace

DownloadGlobalData::DownloadGlobalData() = default;

DownloadGlobalData::~DownloadGlobalData() {
  close();
  metaFile_.close();
  httpSession_.release();
}

bool DownloadGlobalData::init(const DLEInputStructure& input) {
  if (!preferences_.readInputStructure(input)) {
    setLastError(ERROR_INVALID_CONFIGURATION,
                 "Input parameter structure contains invalid values as preference", 0, true);
    logWarn("failed to init the pref of YMR");
    return false;
  }
  if (!httpSession_.init(&preferences_)) {
    lastError_ = httpSession_.lastError();
    logWarn("failed to init the http session");
    return false;
  }
  initialised_ = true;
  return true;
}

bool DownloadGlobalData::close() {
  // The writer has stopped: what it wrote is made durable and recorded, so a
  // resume fetches none of it again.
  if (!slotWriter_.flush())
    logWarn("the last written segments could not be recorded in the meta file");
  slotWriter_.clear();
  partialFile_.close();
  metaFile_.close();
  deleteAllJobs();
  // The writer's jobs went with the rest: nothing waits for it any more, and a
  // later run on this session must not wait for them.
  unwrittenSegmentBytes_ = 0;
  segmentPool_.reset(0);
  initialised_ = false;
  return true;
}

bool DownloadGlobalData::setPreferences(const DLEPreferences& preferences) {
  return preferences_.setPreferences(preferences);
}

std::string DownloadGlobalData::responseHeader(const std::string& name) const {
  auto found = responseHeaders_.find(name);
  return found == responseHeaders_.end() ? std::string() : found->second;
}

void DownloadGlobalData::setResponseHeader(const std::string& name, const std::string& value) {
  responseHeaders_[name] = value;
}

void DownloadGlobalData::setDownloadStatus(int32_t status) {
  std::atomic_ref<int32_t>(status_.downloadStatus).store(status);
}

DLEStatusRecord DownloadGlobalData::statusSnapshot() {
  DLEStatusRecord copy{};
  copy.bytesDownloaded = std::atomic_ref<uint64_t>(status_.bytesDownloaded).load();
  copy.downloadStatus = std::atomic_ref<int32_t>(status_.downloadStatus).load();
  return copy;
}

// ---- Jobs ----

bool DownloadGlobalData::createAndAddDownloadingJob(DownloadSegment* segment, int32_t jobId,
                                                    uint64_t offsetInSegment, bool atFront) {
  if (!segment) {
    logTrace("JobPoolContainer::createAndAddDownloadingJob : invalid param");
    return false;
  }
  auto job = std::make_unique<DownloadJob>(jobId);
  if (!job->initialize(this, segment, offsetInSegment))
    return false;
  return atFront ? enqueueJobAtFront(std::move(job), kDownloadQueue)
                 : enqueueJob(std::move(job), kDownloadQueue);
}

void DownloadGlobalData::segmentWritten(uint64_t length) {
  unwrittenSegmentBytes_ -= length;
  wakeWriterWaiters();
}

void DownloadGlobalData::wakeWriterWaiters() {
  // Taken after the change, so a job about to sleep sees it or is woken.
  { std::lock_guard hold(writerRoomMutex_); }
  writerRoom_.notify_all();
}

void DownloadGlobalData::segmentDone() {
  if (--outstandingSegments_ != 0)
    return;
  // Taken after the change, so a tick about to sleep sees it or is woken.
  { std::lock_guard hold(tickMutex_); }
  lastSegmentDone_.notify_all();
}

void DownloadGlobalData::waitForTick(std::chrono::milliseconds period) {
  std::unique_lock hold(tickMutex_);
  lastSegmentDone_.wait_for(hold, Timing::Real(period),
                            [this] { return outstandingSegments_.load() == 0; });
}

bool DownloadGlobalData::waitForUnwrittenAtMost(uint64_t limit, const std::function<bool()>& stop) {
  std::unique_lock hold(writerRoomMutex_);
  writerRoom_.wait(hold, [&] { return unwrittenSegmentBytes_.load() <= limit || stop(); });
  return unwrittenSegmentBytes_.load() <= limit;
}

bool DownloadGlobalData::createAndAddSerializationJob(DownloadSegment* segment, int32_t jobId,
                                                      uint64_t offsetInSegment, uint64_t byteCount,
                                                      uint64_t fileOffset, bool validate) {
  if (!segment) {
    logTrace("JobPoolContainer::createAndAddSerializationJob : invalid param");
    return false;
  }
  auto job = std::make_unique<FileSerializerJob>(jobId);
  if (!job->initialize(this, segment, fileOffset, static_cast<uint32_t>(byteCount),
                       static_cast<uint32_t>(offsetInSegment), validate))
    return false;
  // Counted before the writer can see it, so its end never comes first.
  const uint64_t held = validate ? segment->length : 0;
  unwrittenSegmentBytes_ += held;
  if (enqueueJob(std::move(job), kSerializationQueue))
    return true;
  unwrittenSegmentBytes_ -= held;
  return false;
}

// ---- Remote size and file part ----

bool DownloadGlobalData::retrieveRemoteFileSize() {
  if (remoteSizeKnown_)
    return true;
  HttpCommunicator communicator;
  if (!communicator.init(&httpSession_, &preferences_)) {
    classifyIntoLastError(communicator.lastError());
    logError("failed to init the http downloader to get file Size");
    return false;
  }
  const int64_t startMs = Timing::NowMs();
  for (int attempt = 1;; ++attempt) {
    uint64_t size = 0;
    if (communicator.getRemoteFileSize(size)) {
      std::string etag;
      communicator.getResponseHeader("ETag", etag);
      responseHeaders_["ETag"] = etag;
      std::string encoding;
      communicator.getResponseHeader("Content-Encoding", encoding);
      responseHeaders_["Content-Encoding"] = encoding;
      std::string modified;
      communicator.getResponseHeader("Last-Modified", modified);
      responseHeaders_["Last-Modified"] = modified;
      if (etag.empty()) {
        logTrace("failed to retrieve the ETAG header from the head request");
        classifyIntoLastError(communicator.lastError());
      }
      const std::string text = "The value of ETAG for the file is " + etag;
      notifyIntercepts(ETAG_RECEIVED, text.data(), static_cast<int32_t>(text.size()));
      remoteSize_ = size;
      remoteSizeKnown_ = true;
      if (size != 0) {
        preferences_.isSingleStreamFileDownload =
            !communicator.checkByteRangeAcceptanceByServer(size);
        logTrace(
            "Inside retrieveRemoteFileSize. "
            "checkByteRangeAcceptanceByServer is completed . "
            "Setting isSingleStreamFileDownload preference to %d",
            preferences_.isSingleStreamFileDownload ? 1 : 0);
      } else {
        logTrace("Zero file size obtained from server. Changing to single stream");
        preferences_.isSingleStreamFileDownload = true;
      }
      return true;
    }
    const int32_t action = classifyIntoLastError(communicator.lastError());
    if (action != kActionRetryNow)
      break;
    logInfo(
        "some intermittent error while fetching remote file size. Retrying "
        "now. Error code is %d "
        "and error type is %d",
        static_cast<int>(lastError_.extendedErrorCode), lastError_.errorType);
    Timing::Sleep(std::chrono::milliseconds(kRetryPolicy.probePauseMs));
    const int64_t seconds = (Timing::NowMs() - startMs) / 1000;
    if (attempt >= kRetryPolicy.probeAttempts || seconds > kRetryPolicy.probeSeconds) {
      logInfo(
          "Retry Count: %d reached for retriving file size and total time "
          "taken in seconds is %d",
          attempt, static_cast<int>(seconds));
      break;
    }
  }
  logTrace("failed to retrieve the server file Size");
  classifyIntoLastError(communicator.lastError());
  return false;
}

bool DownloadGlobalData::validateFilePartPreference() {
  uint64_t a = preferences_.startAddress;
  uint64_t b = preferences_.bytesToDownload;
  const uint64_t size = remoteSize_;
  logTrace(
      "Validating preference for startAddress=%llu and "
      "bytesToDownload=%llu for fileSize=%llu",
      static_cast<unsigned long long>(a), static_cast<unsigned long long>(b),
      static_cast<unsigned long long>(size));
  if (a == 0 && b == 0) {
    startAddress_ = 0;
    b = size;
  } else if (preferences_.isSingleStreamFileDownload) {
    if (a != 0 || b != size) {
      const char* message = "File part download is not supported by the server";
      setLastError(ERROR_HTTP_BYTE_RANGE_NOT_SUPPORTED, message, 0, true);
      logInfo("%s", message);
      return false;
    }
    startAddress_ = 0;
  } else {
    if (b == 0)
      b = a > size ? 0 : size - a;
    if (a >= size || b > size - a) {
      const char* message = "File Part to be downloaded doesn't falls in the range of File size";
      setLastError(ERROR_INVALID_CONFIGURATION, message, 0, true);
      logTrace("%s", message);
      return false;
    }
    startAddress_ = a;
  }
  bytesToDownload_ = b;
  return true;
}

void DownloadGlobalData::buildMetaHeaders(std::map<std::string, std::string>& headers) {
  headers["FILE_SIZE"] = std::to_string(remoteSize_);
  headers["SEGMENT_SIZE"] = std::to_string(preferences_.segmentSize);
  headers["ETAG"] = responseHeader("ETag");
  headers["SERVER_PATH"] = preferences_.serverfullpath;
  headers["DOWNLOAD_START_ADDRESS"] = std::to_string(startAddress_);
  headers["NO_Of_BYTES_TO_DOWNLOAD"] = std::to_string(bytesToDownload_);
  // Without an ETag the file's date is what tells a later run it is the same
  // file; with one the block stays as it always was.
  if (responseHeader("ETag").empty() && !responseHeader("Last-Modified").empty())
    headers["LAST_MODIFIED"] = responseHeader("Last-Modified");
}

bool DownloadGlobalData::areMetaHeadersValid(const std::map<std::string, std::string>& headers) {
  // Bytes kept from an earlier run may be mixed with this one's only when
  // something says the server's file is the same one.
  if (responseHeader("ETag").empty() && responseHeader("Last-Modified").empty()) {
    logTrace(
        "Neither an ETag nor a Last-Modified date identifies the file on "
        "the server. Hence "
        "download will resume from start again");
    return false;
  }
  if (responseHeader("ETag").empty() &&
      MetaText(headers, "LAST_MODIFIED") != responseHeader("Last-Modified")) {
    logTrace("The file's Last-Modified date has changed. Restarting the download");
    return false;
  }
  if (MetaText(headers, "ETAG") != responseHeader("ETag") ||
      MetaText(headers, "SERVER_PATH") != preferences_.serverfullpath) {
    logTrace(
        "Either ETAG value or server URL is changed from the last "
        "download. Hence download will "
        "resume from start again");
    return false;
  }
  if (MetaNumber(headers, "FILE_SIZE") != remoteSize_) {
    logTrace("File size has changed. Restarting the download");
    return false;
  }
  if (MetaNumber(headers, "SEGMENT_SIZE") != preferences_.segmentSize) {
    logTrace("segment size has changed. Restarting the download");
    return false;
  }
  if (MetaNumber(headers, "NO_Of_BYTES_TO_DOWNLOAD") != bytesToDownload_) {
    logTrace("NoOfBytesToDownload has changed. Restarting the download");
    return false;
  }
  if (MetaNumber(headers, "DOWNLOAD_START_ADDRESS") != startAddress_) {
    logTrace(
        "start address of downloading has changed now. Restarting the "
        "download");
    return false;
  }
  return true;
}

// ---- Preparing a run ----

bool DownloadGlobalData::initializeFileDownload() {
  if (!initialised_) {
    logWarn("DownloadGlobalData::initializeFileDownload : not initialized");
    return false;
  }
  if (preferences_.singleStreamDownload) {
    singleStreamSeen_ = true;
    remoteSize_ = 0;
    preferences_.isSingleStreamFileDownload = true;
    responseHeaders_["ETag"] = "";
    if (preferences_.addCompressionHeader) {
      preferences_.headerObjects.push_back({"Accept-Encoding", "gzip"});
      logInfo("Preference: Preference is set for adding compression header");
    }
    logInfo("Preference: Client has set the preference for single stream download");
  } else if (!retrieveRemoteFileSize()) {
    return false;
  }
  if (preferences_.noRetryOnSpecificHttpErrors) {
    preferences_.noRetryInForce = true;
    logInfo(
        "Preference: Client has set the preference for No Retrial on "
        "Specific HTTP Errors");
  }
  if (preferences_.maxRetryAfterSeconds != 0 && preferences_.maxRetryAfterSeconds != 60) {
    preferences_.retryAfterLimit = preferences_.maxRetryAfterSeconds;
    logInfo(
        "Preference: Client has set the preference for Max Retrial Value "
        "for Retry-After header "
        "handling. Val = %lu",
        static_cast<unsigned long>(preferences_.maxRetryAfterSeconds));
  }
  if (!validateFilePartPreference())
    return false;

  partialFilePath_ = preferences_.targetFolderPath + preferences_.partialFileName;
  metaFilePath_ = partialFilePath_ + kMetaSuffix;
  createdFolder_ = false;

  // Resume only when the meta file is sound and describes exactly this file
  // part on the same server file; anything else starts from the first byte.
  const bool mayResume = preferences_.resumeDownload && !preferences_.isSingleStreamFileDownload &&
                         fileExists(metaFilePath_) && fileExists(partialFilePath_);
  if (mayResume) {
    bool failed = false;
    std::map<std::string, std::string> headers;
    metaFile_.close();
    if (!metaFile_.open(metaFilePath_)) {
      logWarn("failed to init kozd file in write mode.");
      metaFile_.deleteMetaFile();
      failed = true;
    }
    if (!metaFile_.isValid()) {
      logWarn("kozd file is not valid. And download should begin from beginning.");
      metaFile_.deleteMetaFile();
      failed = true;
    }
    if (!metaFile_.readHeaders(headers)) {
      logWarn("Failed to get the headers from the kozd file.");
      metaFile_.deleteMetaFile();
      failed = true;
    }
    if (areMetaHeadersValid(headers)) {
      preferences_.downloadFromStart = failed;
    } else {
      logWarn(
          "Headers are invalid in KOZD file. The download would resume "
          "from start now.");
      metaFile_.deleteMetaFile();
      preferences_.downloadFromStart = true;
    }
  } else {
    preferences_.downloadFromStart = true;
  }
  if (preferences_.downloadFromStart && !prepareFreshStart())
    return false;

  partialFile_.close();
  if (!partialFile_.open(partialFilePath_)) {
    std::lock_guard hold(errorLock_);
    retryAccounting_.classify(partialFile_.lastError());
    retryAccounting_.copyLastError(lastError_);
    logError("failed to init the file handle for the output file");
    return false;
  }
  status_.bytesDownloaded = 0;
  status_.downloadStatus = kStatusStopped;
  std::lock_guard hold(errorLock_);
  retryAccounting_.clearCounts();
  return true;
}

bool DownloadGlobalData::prepareFreshStart() {
  const std::string& folder = preferences_.targetFolderPath;
  if (!folder.empty() && !directoryExists(folder)) {
    uint64_t code = 0;
    if (!createDirectory(folder, code)) {
      fillFileSystemError(static_cast<int64_t>(code), lastError_, folder);
      logError("failed to create a dir - %s on local disk.", folder.c_str());
      return false;
    }
    createdFolder_ = true;
  }

  uint64_t code = 0;
  createdPartialFile_ = false;
  if (!fileExists(partialFilePath_)) {
    constexpr Timing::Nominal kBeforeAttempt[] = {0ms, 500ms, 1000ms};
    bool created = false;
    for (int attempt = 0; attempt < 3 && !created; ++attempt) {
      Timing::Sleep(kBeforeAttempt[attempt]);
      created = createLocalFile(partialFilePath_, code);
      if (!created)
        logWarn("Failed to create a file on local disk at %s. Try count: %d.",
                partialFilePath_.c_str(), attempt + 1);
    }
    if (!created) {
      fillFileSystemError(static_cast<int64_t>(code), lastError_, partialFilePath_);
      logError("failed to create a file on local disk at %s.", partialFilePath_.c_str());
      return false;
    }
    createdPartialFile_ = true;
  } else if (!extendFileSize(partialFilePath_, code, 0)) {
    // A fresh start never keeps bytes of an earlier download: the file is
    // emptied first.
    fillFileSystemError(static_cast<int64_t>(code), lastError_, partialFilePath_);
    logError("failed to extend the file size of %s upto %llu.", partialFilePath_.c_str(), 0ULL);
    return false;
  }

  constexpr Timing::Nominal kAfterFailure[] = {500ms, 1000ms, 1500ms, 2000ms};
  bool sized = false;
  for (int attempt = 0; attempt < 4 && !sized; ++attempt) {
    sized = extendFileSize(partialFilePath_, code, bytesToDownload_);
    if (!sized)
      Timing::Sleep(kAfterFailure[attempt]);
  }
  if (!sized) {
    fillFileSystemError(static_cast<int64_t>(code), lastError_, partialFilePath_);
    uint64_t ignored = 0;
    deleteFile(partialFilePath_, ignored);
    logError("failed to extend the file size of %s upto %llu.", partialFilePath_.c_str(),
             static_cast<unsigned long long>(bytesToDownload_));
    return false;
  }

  if (preferences_.resumeDownload && !preferences_.isSingleStreamFileDownload) {
    // Failures here only cost the ability to resume later.
    std::map<std::string, std::string> headers;
    buildMetaHeaders(headers);
    const uint64_t q = preferences_.segmentSize ? bytesToDownload_ / preferences_.segmentSize : 0;
    metaFile_.close();
    if (!metaFile_.create(metaFilePath_, headers, q))
      logError("failed to create a file (%s) on local disk.", metaFilePath_.c_str());
  }
  return true;
}

// ---- Intercepts and errors ----

bool DownloadGlobalData::addDLEIntercept(uint32_t kind, IDleIntercept* intercept) {
  if (!intercept) {
    setLastError(ERROR_INVALID_CONFIGURATION, "target object is null", 0, true);
    logWarn(
        "DownloadGlobalData::addDLEIntercept : invalid param. intercept is "
        "null");
    return false;
  }
  return intercepts_.add(kind, intercept);
}

int32_t DownloadGlobalData::notifyIntercepts(uint32_t kind, const void* record, int32_t size) {
  return intercepts_.notify(kind, record, size);
}

void DownloadGlobalData::addError(const DLEErrorReport& report) {
  std::lock_guard hold(errorLock_);
  pendingErrors_[report.errorClass].push_back(report);
}

int32_t DownloadGlobalData::takeNextError(DLEErrorInfo& error, int32_t& errorClass) {
  std::lock_guard hold(errorLock_);
  if (pendingErrors_.empty())
    return kActionNoError;
  auto lowest = pendingErrors_.begin();
  int32_t action = kActionNoError;
  for (const DLEErrorReport& report : lowest->second) {
    action = retryAccounting_.classify(report);
    retryAccounting_.copyLastError(error);
    if (action == kActionPauseAndReport || action == kActionFatal)
      break;
  }
  if (action != kActionNoError)
    errorClass = lowest->first;
  pendingErrors_.erase(lowest);
  return action;
}

void DownloadGlobalData::dropErrors(int32_t errorClass) {
  std::lock_guard hold(errorLock_);
  pendingErrors_.erase(errorClass);
}

int32_t DownloadGlobalData::classifyIntoLastError(const DLEErrorReport& report) {
  std::lock_guard hold(errorLock_);
  const int32_t action = retryAccounting_.classify(report);
  retryAccounting_.copyLastError(lastError_);
  return action;
}

void DownloadGlobalData::setLastErrorInfo(const DLEErrorInfo& error) {
  std::lock_guard hold(errorLock_);
  lastError_ = error;
}

DLEErrorInfo DownloadGlobalData::lastErrorCopy() {
  std::lock_guard hold(errorLock_);
  return lastError_;
}

void DownloadGlobalData::setLastError(int32_t type, const std::string& message,
                                      int64_t extendedCode, bool userRetryable) {
  lastError_.errorType = type;
  lastError_.message = message;
  lastError_.extendedErrorCode = extendedCode;
  lastError_.userRetryable = userRetryable;
}

// ---- Thread activity ----

void DownloadGlobalData::prepareThreadActivity(int32_t threads) {
  for (int32_t i = 0; i < threads; ++i) {
    ThreadActivity& activity = threadActivity_[i];
    // Kept from an earlier run of the session: its connections may still be open.
    if (!activity.connections)
      activity.connections = std::make_shared<platform::net::ConnectionPool>();
  }
}

std::shared_ptr<platform::net::ConnectionPool> DownloadGlobalData::connectionsOf(
    int32_t thread) const {
  const auto found = threadActivity_.find(thread);
  return found == threadActivity_.end() ? nullptr : found->second.connections;
}

void DownloadGlobalData::markJobStarted(int32_t thread) {
  if (auto found = threadActivity_.find(thread); found != threadActivity_.end()) {
    found->second.start = NowSeconds();
    found->second.lastData = 0;
    found->second.active = true;
  }
}

void DownloadGlobalData::markDataReceived(int32_t thread) {
  if (auto found = threadActivity_.find(thread); found != threadActivity_.end())
    found->second.lastData = NowSeconds();
}

void DownloadGlobalData::markJobEnded(int32_t thread) {
  if (auto found = threadActivity_.find(thread); found != threadActivity_.end()) {
    found->second.end = NowSeconds();
    found->second.active = false;
  }
}

void DownloadGlobalData::addSerializedBytes(int32_t thread, uint64_t bytes) {
  if (auto found = threadActivity_.find(thread); found != threadActivity_.end())
    found->second.bytes += bytes;
  if (!singleStreamSeen_) {
    std::lock_guard hold(errorLock_);
    retryAccounting_.resetIntermittentCounts();
  }
}

// ---- Finishing ----

std::string DownloadGlobalData::finishSource() const {
  return preferences_.targetFolderPath + (status_.downloadStatus == kStatusCompleted
                                              ? preferences_.targetFileName
                                              : preferences_.partialFileName);
}

std::string DownloadGlobalData::finishTarget(const std::string& newName) const {
  return preferences_.targetFolderPath + (newName.empty() ? preferences_.targetFileName : newName);
}

bool DownloadGlobalData::renameDownloadedFile(const std::string& newName) {
  const std::string source = finishSource();
  const std::string target = finishTarget(newName);
  if (fileExists(target)) {
    setLastError(ERROR_RENAME_FAILED,
                 "Failed to rename the file as there is already another file "
                 "with that name "
                 "present",
                 0, true);
    lastError_.errorAction = kActionPauseAndReport;
    return false;
  }
  if (preferences_.isTailFirstDownload)
    return true;
  // Never replaces a file that appears at the target meanwhile.
  uint64_t code = 0;
  if (!renameFile(target, source, code)) {
    logError("Failed to rename file %s to %s with error code %lu.", source.c_str(), target.c_str(),
             static_cast<unsigned long>(code));
    fillFileSystemError(static_cast<int64_t>(code), lastError_, target);
    return false;
  }
  return true;
}

bool DownloadGlobalData::unzipDownloadedFile(const std::string& newName) {
  const std::string source = finishSource();
  const std::string target = finishTarget(newName);
  uint64_t ignored = 0;
  if (fileExists(target)) {
    setLastError(ERROR_RENAME_FAILED,
                 "Failed to unzip the file as there is already another file "
                 "with that name "
                 "present",
                 0, true);
    lastError_.errorAction = kActionPauseAndReport;
    deleteFile(source, ignored);
    return false;
  }
  std::string compressed;
  std::string inflated;
  const bool read = ReadWholeFile(source, compressed);
  const int readErrno = errno;
  const bool unzipped = read && StringUtils::GzipInflate(compressed, inflated, kMaxInflatedFile);
  if (unzipped)
    logInfo("successfully unzipped the gzip response");
  else
    logError("Failed in Unzipping the gzipped http response");
  deleteFile(source, ignored);
  if (!read) {
    fillFileSystemError(engineErrorNumber(readErrno), lastError_, source);
    return false;
  }
  if (!unzipped)
    return false;
  // The inflated bytes are the download: failing to write them is a failure.
  if (!writeDataToFile(target, inflated)) {
    fillFileSystemError(engineErrorNumber(errno), lastError_, target);
    return false;
  }
  return true;
}

void DownloadGlobalData::cleanOutput() {
  uint64_t code = 0;
  if (createdFolder_) {
    if (!removeDirectory(preferences_.targetFolderPath, code))
      logError("failed to clean up the created output directory - %s",
               preferences_.targetFolderPath.c_str());
    return;
  }
  logTrace("cleaning the output file");
  if (createdPartialFile_ && !deleteFile(partialFilePath_, code))
    logError("failed to delete the output file - %s", partialFilePath_.c_str());
  if (!metaFile_.deleteMetaFile())
    logWarn("[WARN] failed to delete the kozd file");
}

void DownloadGlobalData::resetProgressOnPause() {
  // The writer thread may be adding a segment that was written meanwhile.
  if (preferences_.isSingleStreamFileDownload)
    std::atomic_ref<uint64_t>(status_.bytesDownloaded).store(0);
}

}  // namespace dle
