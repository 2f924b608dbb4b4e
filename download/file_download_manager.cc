#include "download/file_download_manager.h"

#include <algorithm>
#include <map>
#include <system_error>

#include "download/dle_jobs.h"
#include "download/engine_log.h"
#include "download/http_communicator.h"
#include "platform/timing.h"

namespace dle {
namespace {

using namespace std::chrono_literals;
using platform::Timing;

constexpr int64_t kHungSeconds = 100;
constexpr uint32_t kDeadConnectionLimit = 100;
constexpr int64_t kHungConnectionCode = 503;

int64_t NowSeconds() {
  return Timing::NowMs() / 1000;
}

}  // namespace

FileDownloadManager::FileDownloadManager() = default;

FileDownloadManager::~FileDownloadManager() {
  stop();
}

void FileDownloadManager::setState(uint32_t state, bool alsoSession) {
  state_ = state;
  if (alsoSession)
    session_.setDownloadStatus(static_cast<int32_t>(state));
}

int32_t FileDownloadManager::init(const DLEInputStructure& input) {
  std::lock_guard hold(lock_);
  if (state_ != kManagerStopped || initialised_) {
    logTrace("FileDownloadManager::init : already initialized");
    return kAlreadyInitialised;
  }
  if (!session_.init(input))
    return -1;
  input_ = input;
  initialised_ = true;
  state_ = kManagerStopped;
  // Queries and user information carry tokens and signatures: logs show the address alone.
  logInfo("The file to be downloaded is %s", urlForLog(input.serverfullpath).c_str());
  logInfo("Going to download the file at %s/%s", input.targetFolder.c_str(),
          input.targetFileName.c_str());
  return 0;
}

int32_t FileDownloadManager::addIntercept(uint32_t kind, IDleIntercept* intercept) {
  std::lock_guard hold(lock_);
  session_.addDLEIntercept(kind, intercept);
  return 0;
}

int32_t FileDownloadManager::getRemoteSize(uint64_t& size, bool& rangesSupported) {
  std::lock_guard hold(lock_);
  if (!initialised_)
    return -4;
  if (!session_.retrieveRemoteFileSize())
    return -2;
  size = session_.remoteSize();
  rangesSupported = !session_.preferences().isSingleStreamFileDownload;
  return 0;
}

int32_t FileDownloadManager::setPreferences(const DLEPreferences& preferences) {
  std::lock_guard hold(lock_);
  if (!initialised_) {
    session_.setLastError(ERROR_INVALID_CONFIGURATION, "download yet not initialized", 0, true);
    return -4;
  }
  if (state_ == kManagerRunning) {
    session_.setLastError(ERROR_INVALID_CONFIGURATION,
                          "download is in running state. Should be paused before any preference "
                          "can be set",
                          0, true);
    return 20;
  }
  session_.setPreferences(preferences);
  return 0;
}

int32_t FileDownloadManager::getLastError(DLEErrorInfo& error) {
  std::lock_guard hold(lock_);
  error = session_.lastErrorCopy();
  return 0;
}

// ---- Running ----

int32_t FileDownloadManager::runThisThread() {
  std::lock_guard hold(lock_);
  logTrace("Starting download.");
  startMs_ = Timing::NowMs();
  if (!initialised_) {
    session_.setLastError(ERROR_INVALID_CONFIGURATION, "download yet not initialized", 0, true);
    return -4;
  }
  if (state_ != kManagerStopped && state_ != kManagerCompleted) {
    session_.setLastError(ERROR_INVALID_CONFIGURATION,
                          "download is in running state. Should be paused before any preference "
                          "can be set",
                          0, true);
    return kAlreadyInitialised;
  }
  // A finished run closed the session; a new run on the same input starts
  // from a fresh one.
  if (!session_.isInitialised() && !session_.init(input_))
    return -1;
  if (!session_.initializeFileDownload()) {
    logError("failed to init the global file data for downloading");
    return -1;
  }

  DLESessionPreferences& preferences = session_.preferences();
  // Every segment this run holds at once (threads in flight, finished ones
  // waiting for the writer) can be served by a recycled buffer.
  auto keepBuffers = [&](uint64_t threads) {
    session_.segmentPool().buffers().configure(threads + kUnwrittenSegmentLimit,
                                               preferences.segmentSize);
  };
  keepBuffers(preferences.threadCount);
  bool planned = false;
  if (preferences.downloadFromStart) {
    planned = planFromStart() == 0;
  } else if (planFromMetaFile() == 0) {
    planned = true;
  } else {
    // Jobs of the failed plan may refer to segments the new plan replaces.
    session_.deleteAllJobs();
    std::map<std::string, std::string> headers;
    session_.buildMetaHeaders(headers);
    const uint64_t q = session_.bytesToDownload() / preferences.segmentSize;
    if (!session_.metaFile().recreate(headers, q))
      logTrace("Failed to reset the kozd file");
    planned = planFromStart() == 0;
    if (planned)
      preferences.downloadFromStart = true;
  }
  if (!planned) {
    DLEErrorInfo error = session_.lastErrorCopy();
    error.errorType = ERROR_UNKNOWN;
    error.message = "Failed to create the download jobs for the current file. Some unknown error.";
    error.errorAction = kActionFatal;
    session_.setLastErrorInfo(error);
    stopAndRelease();
    return -2;
  }

  if (!startSerializer()) {
    stopAndRelease();
    return -1;
  }

  const uint64_t outstanding = session_.outstandingSegments().load();
  const int32_t count =
      static_cast<int32_t>(std::min<uint64_t>(preferences.threadCount, outstanding));
  preferences.threadCount = static_cast<uint64_t>(count);
  keepBuffers(preferences.threadCount);
  session_.prepareThreadActivity(count);
  logTrace("Number of downloader threads are %d", count);
  session_.notifyIntercepts(DOWNLOAD_STARTING, nullptr, 0);
  if (!workers_.create(count)) {
    logTrace("failed to init thread pool");
    stopAndRelease();
    return -1;
  }

  if (downloadThread_.joinable()) {
    logTrace("FileDownloadManager::runThisThread thread is already running. Closing it first");
    joinDownloadThread();
  }
  deadConnections_ = 0;
  controllerTicks_ = 0;
  setState(kManagerRunning, true);
  logTrace("starting the mac thread");
  try {
    downloadThread_ = std::thread([this] { downloadThreadProc(); });
  } catch (const std::system_error& error) {
    logError("failed to create the file download thread. Fatal Error. %d", error.code().value());
    stopAndRelease();
    return -1;
  }
  return 0;
}

bool FileDownloadManager::startSerializer() {
  session_.slotWriter().start();
  serializer_ = std::make_unique<WorkerThread>();
  if (!serializer_->init(JobPoolContainer::kSerializationQueue, &session_)) {
    logError("failed to init file serializer thread");
    return false;
  }
  if (!serializer_->run() || !serializer_->resume())
    return false;
  logTrace("file serializer thread id is %d", serializer_->id());
  return true;
}

int32_t FileDownloadManager::planFromStart() {
  DLESessionPreferences& preferences = session_.preferences();
  const uint64_t s = preferences.segmentSize;
  const uint64_t b = session_.bytesToDownload();
  const uint64_t a = session_.startAddress();
  SegmentPool& pool = session_.segmentPool();
  int32_t result = 0;
  uint64_t made = 0;

  if (b != 0 && !preferences.isSingleStreamFileDownload) {
    logTrace("Segment Size for current session is %d", static_cast<int>(s));
    const uint64_t n = b / s;
    pool.reset(n + 1);
    const bool tailFirst = preferences.isTailFirstDownload;
    for (uint64_t i = 0; i < n; ++i) {
      DownloadSegment* segment = nullptr;
      if (!pool.createAndGetSegmentFromPool(i, &segment) || !segment) {
        logError("failed to create a new segment");
        return -2;
      }
      segment->set(a + i * s, s, i);
      if (session_.createAndAddDownloadingJob(segment, static_cast<int32_t>(i), 0,
                                              tailFirst && i + 5 >= n)) {
        ++made;
      } else {
        pool.freeSegmentInPool(i);
        result = -2;
      }
    }
    if (n * s < b) {
      DownloadSegment* segment = nullptr;
      if (!pool.createAndGetSegmentFromPool(n, &segment) || !segment) {
        logError("failed to create the last segment");
        return -2;
      }
      segment->set(a + n * s, b - n * s, n);
      if (session_.createAndAddDownloadingJob(segment, static_cast<int32_t>(n), 0, tailFirst)) {
        ++made;
      } else {
        pool.freeSegmentInPool(n);
        result = -2;
      }
    }
    logTrace("number of segments created %d", static_cast<int>(made));
    session_.outstandingSegments() = made;
    return result;
  }

  pool.reset(1);
  DownloadSegment* segment = nullptr;
  if (!pool.createAndGetSegmentFromPool(0, &segment) || !segment) {
    logError("failed to create a new segment");
    return -2;
  }
  segment->set(0, 0, 0);
  if (!session_.createAndAddDownloadingJob(segment, 0, 0, false)) {
    pool.freeSegmentInPool(0);
    return -2;
  }
  logTrace("number of segments created %d", 1);
  session_.outstandingSegments() = 1;
  return 0;
}

int32_t FileDownloadManager::planFromMetaFile() {
  DLESessionPreferences& preferences = session_.preferences();
  const uint64_t s = preferences.segmentSize;
  const uint64_t b = session_.bytesToDownload();
  const uint64_t a = session_.startAddress();
  SegmentPool& pool = session_.segmentPool();
  KOZDFileManager& meta = session_.metaFile();
  const uint64_t n = b / s;
  pool.reset(n + 1);
  logTrace("num of jobs to be created is %d", static_cast<int>(n));

  int32_t result = 0;
  uint64_t made = 0;
  uint64_t downloaded = 0;
  const bool checkSegments = session_.hasIntercepts(VALIDATE_SEGMENT);
  // Makes the segment's job, first loading the bytes it already has.
  auto plan = [&](uint64_t i, uint64_t start, uint64_t length) -> bool {
    DownloadSegment* segment = nullptr;
    if (!pool.createAndGetSegmentFromPool(i, &segment) || !segment) {
      logError("failed to create a new segment");
      return false;
    }
    segment->set(start, length, i);
    uint64_t done = 0;
    meta.readSegmentBytes(i, done);
    const bool whole = i < n ? done == s : (done == length || done == s || done == b);
    // A kept segment is read back and checked when the client checks segments: the file may
    // have changed on the server without its identity saying so.
    if (whole && checkSegments && !keptSegmentIsSound(*segment, start - a)) {
      logError("the kept segment (%d) fails its check: fetching it again", static_cast<int>(i));
      meta.writeSegmentBytes(i, 0);
      done = 0;
    } else if (whole) {
      logTrace("already downloaded bytes for segment %d is %d", static_cast<int>(i),
               static_cast<int>(done));
      // Its bytes are on disk from the earlier run: whoever follows the written
      // segments (the overlapped extraction) hears of it as of the others.
      DLESegmentRecord record{static_cast<int64_t>(length), static_cast<int64_t>(i), nullptr};
      session_.notifyIntercepts(SEGMENT_WRITTEN, &record, sizeof record);
      downloaded += length;
      pool.freeSegmentInPool(i);
      return true;
    }
    // A slot beyond its segment's length comes from a damaged file: the
    // segment starts again.
    if (done > length)
      done = 0;
    if (done > 0) {
      logTrace("partially downloaded bytes for segment %d is %d", static_cast<int>(i),
               static_cast<int>(done));
      if (!segment->allocateBuffer(length) ||
          !session_.partialFile().readAt(start - a, segment->buffer.get(),
                                         static_cast<uint32_t>(done)))
        return false;
      segment->prefilled = done;
    }
    if (session_.createAndAddDownloadingJob(segment, static_cast<int32_t>(i), done, false)) {
      ++made;
    } else {
      pool.freeSegmentInPool(i);
      result = -2;
    }
    return true;
  };
  for (uint64_t i = 0; i < n; ++i)
    if (!plan(i, a + i * s, s))
      return -2;
  if (n * s < b && !plan(n, a + n * s, b - n * s))
    return -2;

  std::atomic_ref<uint64_t>(session_.status().bytesDownloaded) = downloaded;
  DLEStatusRecord status = session_.statusSnapshot();
  session_.notifyIntercepts(DOWNLOAD_STATUS, &status, sizeof status);
  logTrace("number of jobs created when resuming from disk  are %d", static_cast<int>(made));
  session_.outstandingSegments() = made;
  return result;
}

bool FileDownloadManager::keptSegmentIsSound(DownloadSegment& segment, uint64_t fileOffset) {
  if (!segment.allocateBuffer(segment.length) ||
      !session_.partialFile().readAt(fileOffset, segment.buffer.get(),
                                     static_cast<uint32_t>(segment.length)))
    return false;
  DLESegmentRecord record{static_cast<int64_t>(segment.length), static_cast<int64_t>(segment.index),
                          segment.buffer.get()};
  const bool sound = session_.notifyIntercepts(VALIDATE_SEGMENT, &record, sizeof record) == 0;
  segment.release();
  return sound;
}

// ---- Pause, resume, stop ----

int32_t FileDownloadManager::pause() {
  std::lock_guard hold(lock_);
  if (!initialised_)
    return -4;
  std::lock_guard work(workLock_);
  return pauseWorkersLocked();
}

int32_t FileDownloadManager::pauseWorkersLocked() {
  if (state_ != kManagerRunning) {
    logTrace("DLE is not running. so, cannot pause it now");
    return 10;
  }
  setState(kManagerPauseRequested, false);
  workers_.pauseAll();
  if (serializer_)
    serializer_->pause();
  setState(kManagerPaused, true);
  session_.resetProgressOnPause();
  return 0;
}

int32_t FileDownloadManager::resume() {
  std::lock_guard hold(lock_);
  if (!initialised_)
    return -4;
  session_.refreshProxy();
  if (state_ != kManagerPauseRequested && state_ != kManagerPaused) {
    logTrace("dle is not paused. So, no need to resume");
    return 0;
  }
  const std::string known = session_.responseHeader("ETag");
  if (!known.empty()) {
    std::string now;
    if (!fetchETAGValueFromServer(now))
      return -2;
    if (now != known) {
      logTrace(
          "The new ETAG (%s) is different from the previous ETAG value (%s). So, the current "
          "download is invalid.",
          now.c_str(), known.c_str());
      DLEErrorInfo error = session_.lastErrorCopy();
      error.errorType = ERROR_BITS_SWAPPED_ON_SERVER;
      error.errorAction = 4;
      error.message =
          "The file has changed on the server. Please close this workflow and try again.";
      session_.setLastErrorInfo(error);
      return -999;
    }
  }
  std::lock_guard work(workLock_);
  setState(kManagerRunning, false);
  workers_.resumeActive();
  if (serializer_)
    serializer_->resume();
  session_.setDownloadStatus(kStatusRunning);
  return 0;
}

int32_t FileDownloadManager::stop() {
  std::lock_guard hold(lock_);
  return stopAndRelease();
}

int32_t FileDownloadManager::stopWorkers(uint32_t after) {
  if (!initialised_)
    return -4;
  int32_t result = 0;
  setState(kManagerStopping, false);
  workers_.destroyAll();
  if (serializer_) {
    if (!serializer_->terminate())
      logTrace("Failed to terminate the file serializer thread.");
    logTrace("waiting to terminate file serializer job");
    serializer_->stopAndWait();
  }
  if (!session_.close()) {
    logError("failed to close the download global data");
    result = -2;
  }
  setState(after, false);
  session_.setDownloadStatus(kStatusStopped);
  return result;
}

int32_t FileDownloadManager::stopAndRelease() {
  if (!initialised_)
    return 0;
  {
    std::lock_guard work(workLock_);
    const uint32_t seen = state_;
    if (seen != kManagerStopping && seen != kManagerStopped && seen != kManagerCompleted &&
        seen != kManagerCompletedNotFinished) {
      logTrace("download is not complete and hence stopping the download now");
      stopWorkers();
    }
    // The download thread sees this and ends its loop.
    setState(kManagerStopped, true);
  }
  joinDownloadThread();
  workers_.destroyAll();
  serializer_.reset();
  // Jobs left after a failed run (kept after an unrecoverable error) go now.
  session_.close();
  setState(kManagerStopped, true);
  initialised_ = false;
  return 0;
}

void FileDownloadManager::joinDownloadThread() {
  if (!downloadThread_.joinable())
    return;
  if (downloadThread_.get_id() == std::this_thread::get_id()) {
    // A client stopping from inside a report: the thread ends by itself.
    logError("failed to join with the current worker thread");
    downloadThread_.detach();
    return;
  }
  downloadThread_.join();
}

// Only the download thread discards, and it marks the run failed right
// after: the state never passes through "stopped", where a client could start
// a run on the files being removed.
void FileDownloadManager::discard() {
  session_.cleanOutput();
}

bool FileDownloadManager::fetchETAGValueFromServer(std::string& etag) {
  HttpCommunicator communicator;
  DLESessionPreferences& preferences = session_.preferences();
  auto failed = [&](const char* line) {
    logTrace("%s", line);
    session_.classifyIntoLastError(communicator.lastError());
    return false;
  };
  if (!communicator.init(&session_.httpSession(), &preferences))
    return failed(
        "fetchETAGValueFromServer: failed to init the http downloader to get the ETAG value");
  const std::string& path =
      preferences.headCallPath.empty() ? preferences.serverPath : preferences.headCallPath;
  if (!communicator.createAndSendRequest(path))
    return failed(
        "fetchETAGValueFromServer: failed to create and send the new request to get the ETAG "
        "value");
  if (!communicator.getResponseHeader("ETag", etag))
    return failed("fetchETAGValueFromServer: failed to get the ETAG value from the head request");
  return true;
}

// ---- The download thread ----

void FileDownloadManager::reportStatus() {
  DLEStatusRecord status = session_.statusSnapshot();
  session_.notifyIntercepts(DOWNLOAD_STATUS, &status, sizeof status);
}

void FileDownloadManager::reportStatistics() {
  DLEJobCountsRecord counts{session_.queueLength(JobPoolContainer::kSerializationQueue),
                            workers_.activeCount(),
                            session_.queueLength(JobPoolContainer::kDownloadQueue)};
  session_.notifyIntercepts(JOB_COUNTS, &counts, sizeof counts);
  for (const auto& [index, activity] : session_.threadActivity()) {
    DLEThreadActivityRecord record{index, workers_.stateOf(index), activity.bytes};
    session_.notifyIntercepts(THREAD_ACTIVITY, &record, sizeof record);
  }
}

void FileDownloadManager::monitorConnections() {
  if (session_.preferences().isSingleStreamFileDownload)
    return;
  const int64_t now = NowSeconds();
  for (const auto& [index, activity] : session_.threadActivity()) {
    if (!activity.active)
      continue;
    const int64_t lastData = activity.lastData;
    const int64_t last = lastData != 0 ? lastData : activity.start.load();
    if (now - last > kHungSeconds) {
      logInfo(
          "Canceling the job for thread %d. The thread seems to be hanged since no activity for "
          "the last %ld seconds. time reported is %ld",
          index, static_cast<long>(now - last), static_cast<long>(lastData));
      workers_.forceTerminateJobOf(index);
      ++deadConnections_;
    } else if (lastData != 0) {
      deadConnections_ = 0;
    }
  }
  if (deadConnections_ > kDeadConnectionLimit) {
    logInfo("dead connections count reached maximum limit of %d",
            static_cast<int>(kDeadConnectionLimit));
    DLEErrorReport report;
    report.errorClass = kClassHungConnection;
    report.extendedCode = kHungConnectionCode;
    report.message =
        "Dead connections maximum limit reached. Either the server is not responding or the "
        "network bandwidth is too low. Try after some time.";
    session_.addError(report);
    deadConnections_ = 0;
  }
}

bool FileDownloadManager::handleErrors() {
  DLEErrorInfo error;
  int32_t errorClass = 0;
  const int32_t action = session_.takeNextError(error, errorClass);
  if (action == kActionNoError)
    return false;
  session_.resetProgressOnPause();
  switch (action) {
    case kActionPauseAndReport: {
      {
        std::lock_guard work(workLock_);
        if (state_ == kManagerStopping || state_ == kManagerStopped)
          return true;
        pauseWorkersLocked();
      }
      session_.dropErrors(errorClass);
      session_.setLastErrorInfo(error);
      session_.notifyIntercepts(DOWNLOAD_ERROR, &error, sizeof error);
      return false;
    }
    case kActionRetryNow:
      logInfo("some intermittent error. Retrying now. Error code is %d and error type is %d",
              static_cast<int>(error.extendedErrorCode), error.errorType);
      return false;
    case kActionFatal: {
      std::lock_guard work(workLock_);
      if (state_ == kManagerStopping || state_ == kManagerStopped)
        return true;
      stopWorkers(kManagerStopping);
      // Only a file known to have changed is thrown away: when the check
      // itself fails, the bytes so far stay for a later resume.
      if (!session_.singleStreamPreferenceSeen()) {
        const std::string known = session_.responseHeader("ETag");
        std::string now;
        if (fetchETAGValueFromServer(now) && now != known) {
          discard();
          error.errorType = ERROR_BITS_SWAPPED_ON_SERVER;
          error.errorAction = 4;
          error.message =
              "Bits have changed on the server. All files should be downloaded again now";
          error.userRetryable = false;
        }
      }
      logTrace("Fatal error has occurred. Error code is %d and error type is %d",
               static_cast<int>(error.extendedErrorCode), error.errorType);
      session_.setDownloadStatus(kStatusStoppedFatal);
      session_.setLastErrorInfo(error);
      setState(kManagerFailed, false);
      session_.notifyIntercepts(DOWNLOAD_ERROR, &error, sizeof error);
      return true;
    }
    case kActionRetryAfterWait:
      Timing::Sleep(std::chrono::seconds(error.retryAfterSeconds));
      logInfo(
          "some intermittent error. Retrying now (after wait). Error code is %d and error type is "
          "%d",
          static_cast<int>(error.extendedErrorCode), error.errorType);
      workers_.resumeActive();
      return false;
    default:
      return false;
  }
}

void FileDownloadManager::runController(AdaptiveThreadController& controller) {
  const int32_t active = workers_.activeCount();
  ++controllerTicks_;
  controller.takeSample();
  controller.report();
  if (!session_.preferences().adaptiveThreadControl ||
      !AdaptiveThreadController::stepDecides(controllerTicks_, active))
    return;
  bool decided = false;
  const int32_t command = controller.decide(decided);
  if (!decided)
    return;
  controllerTicks_ = 0;
  const int32_t next = controller.apply(command, active, session_.preferences().threadCount);
  if (next < active) {
    logInfo("decrementing the thread count. now the active thread count is %d", next);
    workers_.deactivateOne();
  } else if (next > active) {
    logInfo("incrementing the thread. now the active thread count is %d", next);
    workers_.activateNext();
  }
}

void FileDownloadManager::finishFile() {
  std::lock_guard work(workLock_);
  if (state_ == kManagerStopping || state_ == kManagerStopped)
    return;
  if (initialised_)
    reportStatus();
  reportStatistics();
  // The meta file goes: slots still waiting for their sync are of no use,
  // and the end does not wait for the device.
  session_.slotWriter().abandon();
  if (!session_.metaFile().deleteMetaFile())
    logTrace("[WARN]: Failed to delete the kozd file. May be due to some unclosed handle.");
  stopWorkers(kManagerStopping);
  DLESessionPreferences& preferences = session_.preferences();
  bool finished = false;
  if (preferences.isSingleStreamFileDownload &&
      session_.responseHeader("Content-Encoding") == "gzip") {
    logInfo("gzip encoding received in respose header. Going to unzip...");
    finished = session_.unzipDownloadedFile("");
  } else {
    logInfo("No encoding received in respose header. Going to rename...");
    finished = session_.renameDownloadedFile("");
  }
  if (finished) {
    const std::string target = preferences.targetFolderPath + preferences.targetFileName;
    session_.notifyIntercepts(DOWNLOAD_COMPLETE, target.data(),
                              static_cast<int32_t>(target.size()));
    setState(kManagerCompleted, true);
    logInfo("File download complete: %s size: %llu Bytes, Time Taken:%lf milliseconds ",
            urlForLog(preferences.serverfullpath).c_str(),
            static_cast<unsigned long long>(session_.statusSnapshot().bytesDownloaded),
            static_cast<double>(Timing::NowMs() - startMs_));
  } else {
    logError("An error has occurred while renaming the temporary named downloaded file.");
    session_.setDownloadStatus(kStatusCompletedRenameFailed);
    DLEErrorInfo error = session_.lastErrorCopy();
    session_.notifyIntercepts(DOWNLOAD_ERROR, &error, sizeof error);
    setState(kManagerCompletedNotFinished, false);
  }
  if (initialised_)
    reportStatus();
}

void FileDownloadManager::downloadThreadProc() {
  AdaptiveThreadController controller(&session_);
  const uint64_t threads = session_.preferences().threadCount;
  if (session_.preferences().adaptiveThreadControl) {
    for (uint64_t i = 0; i < threads; i += 2)
      workers_.activateNext();
  } else {
    workers_.activateAll();
  }
  const bool fast = session_.preferences().useAdaptiveAlgorithm;
  for (int t = 1;; t = (t + 1) % 100) {
    uint32_t seen = state_;
    if (seen == kManagerStopping || seen == kManagerStopped || seen == kManagerFailed ||
        seen == kManagerCompleted || seen == kManagerCompletedNotFinished)
      break;
    session_.waitForTick(10ms);
    if (t % 20 == 0 && initialised_)
      reportStatus();
    if (t == 10)
      reportStatistics();
    seen = kManagerPauseRequested;
    if (state_.compare_exchange_strong(seen, kManagerPaused))
      session_.setDownloadStatus(kStatusPaused);
    if (state_ == kManagerPaused) {
      Timing::Sleep(100ms);
      continue;
    }
    if (session_.outstandingSegments().load() > 0) {
      if (t % 50 == 0 && handleErrors())
        break;
      if (t == 20)
        monitorConnections();
      const bool controllerTick = fast ? (t == 33 || t == 66 || t == 99) : t == 50;
      if (controllerTick && !session_.preferences().isSingleStreamFileDownload)
        runController(controller);
    } else {
      finishFile();
      break;
    }
  }
}

}  // namespace dle
