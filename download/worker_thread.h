#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "download/dle_mutex.h"
#include "download/job_pool.h"

namespace dle {

// A thread of the engine, driven from other threads.
class IThread {
 public:
  virtual bool run() = 0;
  virtual bool pause() = 0;
  virtual bool resume() = 0;
  virtual bool terminate() = 0;
  virtual bool spare() { return true; }

 protected:
  ~IThread() = default;
};

// Takes jobs from one queue of a session and runs them. Its state uses the
// job-state numbers: 0 pause requested, 1 idle, 2 stop requested, 3 stopped,
// 4 running.
class WorkerThread final : public IThread {
 public:
  WorkerThread() = default;
  ~WorkerThread();
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  bool init(int32_t queueIndex, JobPoolContainer* container);
  bool run() override;
  bool pause() override;
  bool resume() override;
  bool terminate() override;
  // Asks the current job to stop, forces it after about 3 s, gives up waiting
  // after about 10 s, then joins the thread. Always true.
  bool stopAndWait();
  // Cancels the current job's connection (the cure for a hung one).
  void forceTerminateJob();
  void join();

  int32_t state() const { return state_.load(); }
  int32_t id() const { return id_; }
  void setId(int32_t id) { id_ = id; }

 private:
  void threadProc();
  // Puts a job back at the front of the download queue.
  void requeue(std::unique_ptr<BaseJob> job);
  // Sets the state and wakes the thread from an idle poll or a wait for a
  // job, so it acts on the change at once instead of at its next poll.
  void changeState(int32_t state);

  bool initialised_ = false;
  DLEMutex lock_;
  std::thread thread_;
  std::unique_ptr<BaseJob> current_;
  int32_t queueIndex_ = 0;
  JobPoolContainer* container_ = nullptr;
  std::atomic<int32_t> state_{1};
  int32_t id_ = 0;
  std::mutex wakeMutex_;
  std::condition_variable wake_;
};

// The download workers of one file download; ids from 0, each active (taking
// jobs) or idle.
class WorkerThreadPool {
 public:
  explicit WorkerThreadPool(JobPoolContainer* container) : container_(container) {}
  ~WorkerThreadPool();
  WorkerThreadPool(const WorkerThreadPool&) = delete;
  WorkerThreadPool& operator=(const WorkerThreadPool&) = delete;

  // `count` idle workers, replacing any earlier ones.
  bool create(int32_t count);
  void destroyAll();
  // Returns once every worker is idle.
  void pauseAll();
  void resumeActive();
  void activateAll();
  void activateNext();
  void deactivateOne();
  int32_t activeCount() const { return activeCount_.load(); }
  int32_t threadCount();
  void forceTerminateJobOf(int32_t threadId);
  // The state of the worker with that id (3 when there is none).
  int32_t stateOf(int32_t threadId);

 private:
  struct Entry {
    std::unique_ptr<WorkerThread> worker;
    bool active = false;
  };
  void destroyAllLocked();

  JobPoolContainer* container_;
  DLEMutex lock_;
  bool initialised_ = false;
  std::atomic<int32_t> activeCount_{0};
  std::map<int32_t, Entry> workers_;
};

}  // namespace dle
