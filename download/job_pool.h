#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "download/dle_mutex.h"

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
  // A stopped or finished job stays stopped; any other is asked to stop. Always true.
  bool terminate();

  virtual bool forceTerminate() = 0;
  virtual bool reset() = 0;

  int32_t jobId() const { return jobId_; }
  int32_t state() const { return state_.load(); }
  void setState(int32_t state) { state_.store(state); }

 private:
  int32_t jobId_;
  std::atomic<int32_t> state_{IDLE_STATE};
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
  void deleteAllJobs();

 private:
  struct Queue {
    DLEMutex lock;
    std::deque<std::unique_ptr<BaseJob>> jobs;
  };
  Queue* queueAt(int queueIndex);

  Queue queues_[2];
};

}  // namespace dle
