#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "download/adaptive_thread_controller.h"
#include "download/dle_mutex.h"
#include "download/dle_records.h"
#include "download/download_global_data.h"
#include "download/worker_thread.h"

namespace dle {

// Manager states (the session's status follows 1, 3, 4, 5, 6 and 7).
enum ManagerState : uint32_t {
  kManagerPauseRequested = 0,
  kManagerPaused = 1,
  kManagerStopping = 2,
  kManagerStopped = 3,
  kManagerRunning = 4,
  kManagerCompleted = 5,
  kManagerCompletedNotFinished = 6,
  kManagerFailed = 7,
};

// Drives the download of one file: plans segments and jobs (from the start or
// from the resume meta file), runs the download workers and the file writer,
// and a download thread that reports status, replaces hung connections, turns
// the jobs' error reports into retries, waits, pauses or a fatal end, runs the
// thread-count controller and finishes the file.
//
// The download thread ticks every 10 ms (nominal): status about five times a
// second, statistics once a second, the error classification every half
// second, the hung-connection check once a second (a worker with no data for
// 100 s has its connection cancelled, and its job runs again on a new one)
// and the thread-count controller. The last segment written ends the tick it
// falls in: at the end it deletes the meta file and renames or gunzips the
// partial file at once. A resume first reads the server's ETag:
// a changed file answers -999 (error -55) and stays paused. A fatal error
// discards the output only when the server's ETag was read and differs; when
// that check fails, the bytes so far stay for a later resume.
//
// Client operations are serialised by one lock. Stopping the workers, pausing
// and discarding share a second lock with the download thread, which never
// takes the first: a stop that joins the download thread never waits for
// something that thread needs.
class FileDownloadManager {
 public:
  FileDownloadManager();
  ~FileDownloadManager();
  FileDownloadManager(const FileDownloadManager&) = delete;
  FileDownloadManager& operator=(const FileDownloadManager&) = delete;

  int32_t init(const DLEInputStructure& input);
  int32_t addIntercept(uint32_t kind, IDleIntercept* intercept);
  int32_t getRemoteSize(uint64_t& size, bool& rangesSupported);
  int32_t runThisThread();
  int32_t pause();
  int32_t resume();
  int32_t stop();
  int32_t setPreferences(const DLEPreferences& preferences);
  int32_t getLastError(DLEErrorInfo& error);

  uint32_t state() const { return state_.load(); }
  DownloadGlobalData& session() { return session_; }
  WorkerThreadPool& workers() { return workers_; }
  // The thread that writes to the partial file (while a run goes on).
  WorkerThread* writer() { return serializer_.get(); }
  // One step of the thread-count controller (run by the download thread).
  void runController(AdaptiveThreadController& controller);

 private:
  int32_t pauseWorkersLocked();
  // Stops the workers and the writer and closes the session; the state is then
  // `after` (the download thread keeps "stopping" until it sets its own end
  // state, so no client run can start on a session it still works on).
  int32_t stopWorkers(uint32_t after = kManagerStopped);
  int32_t stopAndRelease();
  void discard();
  bool fetchETAGValueFromServer(std::string& etag);
  int32_t planFromStart();
  int32_t planFromMetaFile();
  // Reads a segment the meta file records as whole back from the partial
  // file and has the client check it.
  bool keptSegmentIsSound(DownloadSegment& segment, uint64_t fileOffset);
  bool startSerializer();
  void joinDownloadThread();

  void downloadThreadProc();
  void reportStatus();
  void reportStatistics();
  void monitorConnections();
  // True when the download loop must end.
  bool handleErrors();
  void finishFile();
  void setState(uint32_t state, bool alsoSession);

  DLEMutex lock_;
  std::mutex workLock_;
  std::thread downloadThread_;
  std::atomic<bool> initialised_{false};
  uint32_t deadConnections_ = 0;
  uint64_t controllerTicks_ = 0;
  DownloadGlobalData session_;
  WorkerThreadPool workers_{&session_};
  std::unique_ptr<WorkerThread> serializer_;
  int64_t startMs_ = 0;
  std::atomic<uint32_t> state_{kManagerStopped};
  DLEInputStructure input_;
};

}  // namespace dle
