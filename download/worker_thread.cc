/*
 * Runs download jobs on threads that other threads steer through an atomic state. A worker takes a
 * job from the shared container into current_ under its lock, runs it with the lock released, then
 * drops it, queues it again or hands it over as failed, depending on the result. Control calls
 * change the state first and then pass the request to the current job under the same lock. The
 * pool owns the workers, starts them idle and decides which of them take jobs. A worker has to be
 * initialised before it runs, and resumed before it takes a job.
 */
#include "download/worker_thread.h"

#include <cerrno>
#include <mutex>
#include <system_error>
#include <vector>

#include "download/engine_log.h"
#include "platform/timing.h"

namespace dle {
namespace {

using namespace std::chrono_literals;
using platform::Timing;

// Both limits count the 10 ms waits in stopAndWait: 300 of them make 3 s, 1000 make 10 s.
constexpr int kForceAfterPolls = 300;
constexpr int kGiveUpAfterPolls = 1000;

}  // namespace

// ---- WorkerThread ----

WorkerThread::~WorkerThread() {
  // Only joins and asks for nothing, so a started thread must already have been told to stop, or
  // this blocks.
  join();
}

bool WorkerThread::init(int32_t queueIndex, JobPoolContainer* container) {
  if (queueIndex == 2 || !container) {
    logError("WorkerThread::init : invalid paramters");
    initialised_ = false;
    return false;
  }
  queueIndex_ = queueIndex;
  // Borrowed, not owned: the container has to outlive the worker, whose thread uses it until the
  // loop ends.
  container_ = container;
  initialised_ = true;
  return true;
}

bool WorkerThread::run() {
  if (!initialised_) {
    logError("Thread is not initialized, so it cannot run");
    return false;
  }
  state_ = IDLE_STATE;
  if (thread_.joinable()) {
    logTrace("thread (%d) is already running. Closing it first", id_);
    stopAndWait();
    // stopAndWait() leaves STOPPED_STATE behind, which would end the new thread's loop at its
    // first test.
    state_ = IDLE_STATE;
  }
  try {
    thread_ = std::thread([this] { threadProc(); });
  } catch (const std::system_error& error) {
    logError("failed to create a new thread. Fatal Error. %d", error.code().value());
    return false;
  }
  id_ = 0;
  return true;
}

bool WorkerThread::pause() {
  if (!initialised_ || state_ == STOPPED_STATE) {
    logTrace("thread is either stopped or not initialized");
    return false;
  }
  // Changed before lock_ is taken. The thread tests the state again under that lock before it
  // starts a job, so a job is either held back or already started and reached by pauseJob() below.
  changeState(PAUSE_REQUESTED_STATE);
  logTrace("pausing the thread (%d)", id_);
  std::lock_guard hold(lock_);
  if (current_) {
    current_->pauseJob();
    current_->wake();
  }
  return true;
}

bool WorkerThread::resume() {
  if (!initialised_ || state_ == STOPPED_STATE) {
    logInfo("thread is either stopped or not initialized");
    return false;
  }
  changeState(RUNNING_STATE);
  logTrace("running the thread (%d)", id_);
  std::lock_guard hold(lock_);
  if (current_)
    current_->resumeJob();
  return true;
}

// Asks without waiting, so the pool can tell all its workers to stop before it waits for the
// first.
bool WorkerThread::terminate() {
  if (!initialised_ || state_ == STOPPED_STATE)
    return true;
  changeState(STOP_REQUESTED_STATE);
  std::lock_guard hold(lock_);
  if (current_) {
    current_->terminate();
    current_->wake();
  }
  return true;
}

void WorkerThread::forceTerminateJob() {
  std::lock_guard hold(lock_);
  if (current_)
    current_->forceTerminate();
}

bool WorkerThread::stopAndWait() {
  if (!initialised_)
    return true;
  changeState(STOP_REQUESTED_STATE);
  {
    // Held through the waits so that the thread cannot move current_ away meanwhile. It must be
    // released before join(), because the thread takes the same lock once its job returns.
    std::lock_guard hold(lock_);
    if (current_) {
      current_->terminate();
      current_->wake();
      // Each look lasts 10 ms at most and ends when the job does.
      for (int polls = 1;; ++polls) {
        if (current_->waitUntilEnded(10ms))
          break;
        if (polls == kForceAfterPolls) {
          logInfo("forcing the job (%d) to terminate.", current_->jobId());
          current_->forceTerminate();
        }
        // Ends only the polling; join() below still waits for the thread to leave the job.
        if (polls == kGiveUpAfterPolls) {
          logInfo("job (%d) is still not terminated. Closing the thread handle now",
                  current_->jobId());
          break;
        }
      }
    }
  }
  join();
  state_ = STOPPED_STATE;
  return true;
}

void WorkerThread::join() {
  if (!thread_.joinable())
    return;
  logTrace("trying to close the thread handle (%d)", id_);
  // A thread that joins itself would wait for its own end, and std::thread reports that as an
  // error, so it is detached instead.
  if (thread_.get_id() == std::this_thread::get_id()) {
    logWarn("failed to join with the current worker thread (%d)", id_);
    thread_.detach();
    return;
  }
  thread_.join();
}

void WorkerThread::changeState(int32_t state) {
  state_ = state;
  {
    // Taken after the change, so a thread about to wait sees it or is woken.
    std::lock_guard wake(wakeMutex_);
  }
  wake_.notify_all();
  // A running worker without a job waits in the container, not on wake_, so both places have to be
  // woken.
  if (container_)
    container_->wakeWaiters();
}

void WorkerThread::requeue(std::unique_ptr<BaseJob> job) {
  container_->enqueueJobAtFront(std::move(job), JobPoolContainer::kDownloadQueue);
}

// Each pass acts on one reading of the state. Only this thread fills, moves or clears current_,
// and does so under lock_, so the other threads can use the job while they hold that lock.
void WorkerThread::threadProc() {
  while (state_ != STOPPED_STATE) {
    int32_t seen = state_.load();
    if (seen == STOP_REQUESTED_STATE)
      break;
    if (seen == PAUSE_REQUESTED_STATE) {
      // Goes idle only if the pause request still stands; a resume or stop that came in since the
      // reading is kept and handled in the next pass.
      state_.compare_exchange_strong(seen, IDLE_STATE);
      continue;
    }
    if (seen == IDLE_STATE) {
      // An idle worker polls every 100 ms; a resume or stop wakes it at once.
      std::unique_lock wake(wakeMutex_);
      wake_.wait_until(wake, Timing::Deadline(100ms), [this] { return state_ != IDLE_STATE; });
      continue;
    }
    if (seen != RUNNING_STATE)
      continue;

    BaseJob* job = nullptr;
    {
      std::lock_guard hold(lock_);
      // current_ can still hold a job here, either taken just as the state changed or left by the
      // default case below. A finished one is dropped; another is run before a new one is taken.
      if (current_ && current_->state() == FINISHED_STATE)
        current_.reset();
      if (!current_)
        container_->popNextJob(current_, queueIndex_);
      // Running before anyone else can see it, so a pause from now on reaches it.
      if (current_ && state_ == RUNNING_STATE) {
        current_->startRunning();
        job = current_.get();
      }
    }
    if (!job) {
      if (state_ == RUNNING_STATE)
        container_->waitForJob(queueIndex_, 100ms, [this] { return state_ != RUNNING_STATE; });
      continue;
    }

    // Run without lock_, so pause, terminate and forceTerminateJob can reach the job meanwhile.
    // The raw pointer stays valid because current_ is not changed until this returns.
    const int32_t result = job->run(id_);
    // Declared outside the locked block, so a finished job is destroyed after lock_ is released.
    std::unique_ptr<BaseJob> done;
    {
      std::lock_guard hold(lock_);
      switch (result) {
        case kJobDone:
          done = std::move(current_);
          break;
        case kJobFailed:
          // The state is read after the reset: a job still in ERROR_STATE is set aside as failed,
          // and any other goes back to the front of the queue for another try.
          job->reset();
          if (job->state() == ERROR_STATE) {
            logInfo(
                "WorkerThread::ThreadProc Current job is in Error State which is not recoverable");
            container_->keepFailedJob(std::move(current_));
          } else {
            requeue(std::move(current_));
          }
          break;
        case kJobPaused:
          if (job->state() == PAUSED_STATE)
            state_ = IDLE_STATE;
          requeue(std::move(current_));
          break;
        case kJobCancelled:
          // The worker's own state is left alone: one still running looks for its next job at
          // once, and one asked to stop leaves the loop.
          requeue(std::move(current_));
          break;
        default:
          break;
      }
    }
  }
  // A job that was taken but not given up, for example because a stop came before it started, goes
  // back to the queue instead of being lost with the worker.
  std::lock_guard hold(lock_);
  if (current_)
    requeue(std::move(current_));
}

// ---- WorkerThreadPool ----

WorkerThreadPool::~WorkerThreadPool() {
  destroyAll();
}

bool WorkerThreadPool::create(int32_t count) {
  destroyAll();
  std::lock_guard hold(lock_);
  for (int32_t id = 0; id < count; ++id) {
    auto worker = std::make_unique<WorkerThread>();
    worker->init(JobPoolContainer::kDownloadQueue, container_);
    // One failed start undoes the whole pool: the workers created so far are stopped and the pool
    // is left empty.
    if (!worker->run()) {
      logError("Failed to create a new worker thead .");
      destroyAllLocked();
      return false;
    }
    // Set after run(), which resets the id to 0. The worker is still idle, so no job has been run
    // with the earlier value.
    worker->setId(id);
    workers_[id] = Entry{std::move(worker), false};
  }
  initialised_ = true;
  return true;
}

void WorkerThreadPool::destroyAllLocked() {
  // All are asked first and waited for afterwards, so their jobs wind down side by side: three
  // jobs needing 2 s each take about 2 s, not 6.
  for (auto& [id, entry] : workers_)
    entry.worker->terminate();
  for (auto& [id, entry] : workers_)
    entry.worker->stopAndWait();
  workers_.clear();
  activeCount_ = 0;
  initialised_ = false;
}

void WorkerThreadPool::destroyAll() {
  std::lock_guard hold(lock_);
  destroyAllLocked();
}

// Looks every 10 ms and keeps the pool's lock throughout, so other locked pool calls wait too. A
// worker turns idle only after its job has returned, so the slowest job sets the length. The
// active flags stay as they are, which lets resumeActive() restart the same workers.
void WorkerThreadPool::pauseAll() {
  std::lock_guard hold(lock_);
  if (!initialised_)
    return;
  for (auto& [id, entry] : workers_)
    entry.worker->pause();
  if (workers_.empty()) {
    Timing::Sleep(10ms);
    return;
  }
  for (;;) {
    bool allIdle = true;
    for (auto& [id, entry] : workers_)
      allIdle = allIdle && entry.worker->state() == IDLE_STATE;
    if (allIdle)
      return;
    Timing::Sleep(10ms);
  }
}

void WorkerThreadPool::resumeActive() {
  std::lock_guard hold(lock_);
  for (auto& [id, entry] : workers_)
    if (entry.active)
      entry.worker->resume();
}

void WorkerThreadPool::activateAll() {
  std::lock_guard hold(lock_);
  for (auto& [id, entry] : workers_) {
    entry.worker->resume();
    entry.active = true;
  }
  activeCount_ = static_cast<int32_t>(workers_.size());
  logInfo("thread count is %d and active thread count is %d", static_cast<int>(workers_.size()),
          activeCount_.load());
}

void WorkerThreadPool::activateNext() {
  logTrace("inside activate next thread api");
  std::lock_guard hold(lock_);
  // Takes the lowest inactive id, while deactivateOne() takes the highest active one. With ids 0
  // to 3 and 0 to 2 active, this resumes 3 and the next deactivation pauses 3 again. Nothing
  // happens when all are active.
  for (auto& [id, entry] : workers_) {
    if (entry.active)
      continue;
    logTrace("activating a thread - %d", id);
    entry.worker->resume();
    entry.active = true;
    ++activeCount_;
    return;
  }
}

void WorkerThreadPool::deactivateOne() {
  std::lock_guard hold(lock_);
  for (auto it = workers_.rbegin(); it != workers_.rend(); ++it) {
    if (!it->second.active)
      continue;
    logTrace("deactivating a thread - %d", it->first);
    it->second.worker->pause();
    it->second.active = false;
    --activeCount_;
    return;
  }
}

int32_t WorkerThreadPool::threadCount() {
  std::lock_guard hold(lock_);
  return static_cast<int32_t>(workers_.size());
}

void WorkerThreadPool::forceTerminateJobOf(int32_t threadId) {
  std::lock_guard hold(lock_);
  if (auto found = workers_.find(threadId); found != workers_.end())
    found->second.worker->forceTerminateJob();
}

int32_t WorkerThreadPool::stateOf(int32_t threadId) {
  std::lock_guard hold(lock_);
  auto found = workers_.find(threadId);
  return found == workers_.end() ? STOPPED_STATE : found->second.worker->state();
}

}  // namespace dle
