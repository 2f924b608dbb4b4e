#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "download/dle_errors.h"
#include "download/dle_file_handler.h"
#include "download/dle_intercepts.h"
#include "download/dle_mutex.h"
#include "download/dle_records.h"
#include "download/http_communicator.h"
#include "download/job_pool.h"
#include "download/kozd_file_manager.h"
#include "download/meta_slot_writer.h"
#include "download/segment_pool.h"

namespace dle {

// What one worker thread has been doing (times in seconds).
// Written by the thread's jobs, read by the download thread's monitor and
// statistics while they run.
struct ThreadActivity {
  std::atomic<time_t> start{0};
  std::atomic<time_t> lastData{0};  // 0 from the start of a job until data arrives
  std::atomic<time_t> end{0};
  std::atomic<bool> active{false};
  std::atomic<uint64_t> bytes{0};  // handed to the file writer
  // The thread's connections, kept across the segments its jobs fetch. Made
  // with the entry, before the workers start; read by the thread's jobs only.
  std::shared_ptr<platform::net::ConnectionPool> connections;
};

// The state of one file download shared by its manager, jobs and controller:
// working preferences, proxy settings, partial and meta files, remote size and
// file part, segments, job queues, intercepts, pending errors and their
// accounting, thread activity and the response headers that matter.
class DownloadGlobalData : public JobPoolContainer {
 public:
  static constexpr const char* kMetaSuffix = ".kozd";

  DownloadGlobalData();
  ~DownloadGlobalData() override;

  // Takes the client's input and sets up the proxy settings.
  bool init(const DLEInputStructure& input);
  // Ends a run: partial file closed, queued jobs deleted, segments released.
  bool close();
  // Reads the machine's proxy settings again (before a resume).
  void refreshProxy() { httpSession_.reset(); }
  bool setPreferences(const DLEPreferences& preferences);

  // Prepares a run: remote size and byte ranges, the file part, the resume
  // decision, folder, partial file and meta file. The size comes from a HEAD
  // (up to five tries while the failure is intermittent); byte ranges count
  // only when a request for the last two bytes answers 206 with length 2,
  // else the download is single-stream. A resume needs the meta file's
  // identity headers (ETag, server URL, size, segment size, start, byte count)
  // to equal this run's exactly; any difference, a missing or unsound meta
  // file, or a missing partial file starts afresh, the partial file emptied
  // before it is sized so no byte of an earlier download is kept.
  bool initializeFileDownload();
  // Size and ETag from the server, with retries; true at once once known.
  bool retrieveRemoteFileSize();
  bool validateFilePartPreference();
  void buildMetaHeaders(std::map<std::string, std::string>& headers);
  bool areMetaHeadersValid(const std::map<std::string, std::string>& headers);

  // Jobs of this session. A download job for `segment` with `offsetInSegment`
  // bytes already in its buffer, at the front of the download queue or its back.
  bool createAndAddDownloadingJob(DownloadSegment* segment, int32_t jobId, uint64_t offsetInSegment,
                                  bool atFront);
  // A job writing `byteCount` bytes of the segment's buffer from
  // `offsetInSegment` at `fileOffset` of the partial file; `validate` marks
  // the segment's last slice.
  bool createAndAddSerializationJob(DownloadSegment* segment, int32_t jobId,
                                    uint64_t offsetInSegment, uint64_t byteCount,
                                    uint64_t fileOffset, bool validate);

  bool addDLEIntercept(uint32_t kind, IDleIntercept* intercept);
  int32_t notifyIntercepts(uint32_t kind, const void* record, int32_t size);
  bool hasIntercepts(uint32_t kind) { return intercepts_.has(kind); }

  // Pending errors, reported by jobs and the manager's monitor.
  void addError(const DLEErrorReport& report);
  // Classifies the reports of the lowest class that has some (stopping at a
  // pause or fatal one); the action of the last one, 7 when none is pending.
  int32_t takeNextError(DLEErrorInfo& error, int32_t& errorClass);
  void dropErrors(int32_t errorClass);
  void setLastError(int32_t type, const std::string& message, int64_t extendedCode,
                    bool userRetryable);
  const DLEErrorInfo& lastError() const { return lastError_; }
  // The last error as one record, for the manager's threads and its client.
  void setLastErrorInfo(const DLEErrorInfo& error);
  // Classifies a report and makes the result the last error; its action.
  int32_t classifyIntoLastError(const DLEErrorReport& report);
  DLEErrorInfo lastErrorCopy();

  // Thread activity: entries are made before the workers start.
  void prepareThreadActivity(int32_t threads);
  void markJobStarted(int32_t thread);
  void markDataReceived(int32_t thread);
  void markJobEnded(int32_t thread);
  void addSerializedBytes(int32_t thread, uint64_t bytes);
  // The connections of a worker thread (none for an unknown thread).
  std::shared_ptr<platform::net::ConnectionPool> connectionsOf(int32_t thread) const;
  const std::map<int32_t, ThreadActivity>& threadActivity() const { return threadActivity_; }

  // Finishing: the partial file gets its final name, or its gunzipped bytes
  // go there. Neither ever replaces an existing file (-100); a failed write of
  // the unzipped bytes is a failure.
  bool renameDownloadedFile(const std::string& newName);
  bool unzipDownloadedFile(const std::string& newName);
  // After a fatal error: removes what this session created.
  void cleanOutput();
  void resetProgressOnPause();

  // Accessors for the manager, jobs and controller.
  DLESessionPreferences& preferences() { return preferences_; }
  DLEHttpSession& httpSession() { return httpSession_; }
  DLEFileHandler& partialFile() { return partialFile_; }
  KOZDFileManager& metaFile() { return metaFile_; }
  // The meta file's slots, each written once the bytes it counts are on disk.
  MetaSlotWriter& slotWriter() { return slotWriter_; }
  SegmentPool& segmentPool() { return segmentPool_; }
  RetryAccounting& retryAccounting() { return retryAccounting_; }
  DLEStatusRecord& status() { return status_; }
  bool isInitialised() const { return initialised_; }
  uint64_t remoteSize() const { return remoteSize_; }
  uint64_t startAddress() const { return startAddress_; }
  uint64_t bytesToDownload() const { return bytesToDownload_; }
  bool singleStreamPreferenceSeen() const { return singleStreamSeen_; }
  const std::string& partialFilePath() const { return partialFilePath_; }
  const std::string& metaFilePath() const { return metaFilePath_; }
  // "ETag", "Last-Modified" and "Content-Encoding" of the size request ("" when absent).
  std::string responseHeader(const std::string& name) const;
  void setResponseHeader(const std::string& name, const std::string& value);
  // The state reported in status records; written by the manager's threads.
  void setDownloadStatus(int32_t status);
  DLEStatusRecord statusSnapshot();
  std::atomic<uint64_t>& outstandingSegments() { return outstandingSegments_; }
  // One segment (or chunk) fewer to write; the last one wakes waitForTick.
  void segmentDone();
  // The download thread's tick: sleeps for `period`, or less once no segment
  // is outstanding, so a finished file is renamed and reported at once.
  void waitForTick(std::chrono::milliseconds period);
  std::atomic<uint64_t>& bytesReceived() { return bytesReceived_; }
  // Bytes of segments downloaded whole whose last slice the writer has not
  // finished: their buffers stay in memory until it has.
  uint64_t unwrittenSegmentBytes() const { return unwrittenSegmentBytes_.load(); }
  void segmentWritten(uint64_t length);
  // Sleeps until at most `limit` such bytes wait or `stop` holds (looked at
  // again after every segment written and every wakeWriterWaiters()); true
  // when there is room.
  bool waitForUnwrittenAtMost(uint64_t limit, const std::function<bool()>& stop);
  void wakeWriterWaiters();

 private:
  std::string finishSource() const;
  std::string finishTarget(const std::string& newName) const;
  bool prepareFreshStart();

  DLESessionPreferences preferences_;
  DLEInterceptList intercepts_;
  DLEFileHandler partialFile_;
  bool initialised_ = false;
  bool createdFolder_ = false;
  bool createdPartialFile_ = true;
  bool remoteSizeKnown_ = false;
  DLEHttpSession httpSession_;
  RetryAccounting retryAccounting_;
  DLEStatusRecord status_{0, 0, kStatusStopped};
  DLEErrorInfo lastError_;
  std::map<int32_t, std::list<DLEErrorReport>> pendingErrors_;
  KOZDFileManager metaFile_;
  MetaSlotWriter slotWriter_{partialFile_, metaFile_};
  SegmentPool segmentPool_;
  DLEMutex errorLock_;
  uint64_t remoteSize_ = 0;
  uint64_t startAddress_ = 0;
  uint64_t bytesToDownload_ = 0;
  bool singleStreamSeen_ = false;
  std::atomic<uint64_t> outstandingSegments_{0};
  std::mutex tickMutex_;
  std::condition_variable lastSegmentDone_;
  std::atomic<uint64_t> unwrittenSegmentBytes_{0};
  std::mutex writerRoomMutex_;
  std::condition_variable writerRoom_;
  std::map<std::string, std::string> responseHeaders_;
  std::map<int32_t, ThreadActivity> threadActivity_;
  std::atomic<uint64_t> bytesReceived_{0};
  std::string partialFilePath_;
  std::string metaFilePath_;
};

}  // namespace dle
