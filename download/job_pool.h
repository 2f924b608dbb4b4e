#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "download/dle_mutex.h"
#include "platform/timing.h"

namespace dle {

// Job states. A job's state is written by the thread running it and by the
// threads that pause, resume or stop it, so it is an atomic word.
enum JobState : int32_t {
  PAUSE_REQUESTED_STATE = 0,
  IDLE_STATE = 1,
  STOP_REQUESTED_STATE = 2,
  STOPPED_STATE = 3,
  RUNNING_STATE = 4,
  FINISHED_STATE = 5,
  ERROR_STATE = 7,
  PAUSED_STATE = 8,
};

// What a job's run answers its worker.
enum JobRunResult : int32_t {
  kJobDone = 0,       // the worker deletes the job
  kJobFailed = 1,     // reset and queued again, unless in ERROR_STATE
  kJobPaused = 2,     // queued again
  kJobCancelled = 3,  // queued again
};

// A unit of the engine's work: fetching a segment or writing bytes of one.
class BaseJob {
 public:
  explicit BaseJob(int32_t jobId) : jobId_(jobId) {}
  virtual ~BaseJob() = default;
  BaseJob(const BaseJob&) = delete;
  BaseJob& operator=(const BaseJob&) = delete;

  virtual int32_t run(int32_t threadIndex) = 0;

  // False (logged) for a job that is stopped, stopping or finished; a running
  // job is asked to pause, any other becomes idle.
  bool pauseJob();
  // False (logged) for a job that is stopped, stopping or finished; otherwise running.
  bool resumeJob();
  // Running, unless a pause or stop asked meanwhile is still pending (then false).
  bool startRunning();
  // A stopped or finished job stays stopped; any other is asked to stop. Always true.
  bool terminate();

  virtual bool forceTerminate() = 0;
  virtual bool reset() = 0;
  // A pause or stop was asked: a job that may be waiting (for the network)
  // looks at its state at once.
  virtual void wake() {}

  int32_t jobId() const { return jobId_; }
  int32_t state() const { return state_.load(); }
  // Wakes whoever waits for the job's end (waitUntilEnded).
  void setState(int32_t state);
  // Waits at most `wait` for the job to be stopped or finished; true once it
  // is.
  bool waitUntilEnded(platform::Timing::Nominal wait);

 private:
  int32_t jobId_;
  std::atomic<int32_t> state_{IDLE_STATE};
  std::mutex endMutex_;
  std::condition_variable ended_;
};

// The download queue (0) and the serialization queue (1), each with its own
// lock held for one push, pop or count. The container owns the queued jobs;
// whoever pops a job owns it.
class JobPoolContainer {
 public:
  static constexpr int kDownloadQueue = 0;
  static constexpr int kSerializationQueue = 1;

  JobPoolContainer() = default;
  virtual ~JobPoolContainer() { deleteAllJobs(); }
  JobPoolContainer(const JobPoolContainer&) = delete;
  JobPoolContainer& operator=(const JobPoolContainer&) = delete;

  bool enqueueJob(std::unique_ptr<BaseJob> job, int queueIndex);
  bool enqueueJobAtFront(std::unique_ptr<BaseJob> job, int queueIndex);
  // False when the queue is empty.
  bool popNextJob(std::unique_ptr<BaseJob>& job, int queueIndex);
  int32_t queueLength(int queueIndex);
  // Deletes the queued jobs and those kept after an unrecoverable failure.
  void deleteAllJobs();

  // Waits up to `wait` (nominal) for a job in the queue, so that a worker
  // starts on a new job at once instead of at its next poll; also ends when
  // `stop` holds after a wakeWaiters().
  void waitForJob(int queueIndex, platform::Timing::Nominal wait,
                  const std::function<bool()>& stop = {});
  // Wakes every waitForJob to look at its `stop` again.
  void wakeWaiters();
  // A job that failed for good is in no queue and no worker's hands; it is
  // kept here until the session's jobs are deleted.
  void keepFailedJob(std::unique_ptr<BaseJob> job);

 private:
  struct Queue {
    DLEMutex lock;
    std::deque<std::unique_ptr<BaseJob>> jobs;
  };
  Queue* queueAt(int queueIndex);
  void signalQueued();

  Queue queues_[2];
  // Only for waking waiters; the queues keep their own locks.
  std::mutex signalMutex_;
  std::condition_variable queued_;
  uint64_t queuedCount_ = 0;
  Queue failed_;
};

}  // namespace dle
