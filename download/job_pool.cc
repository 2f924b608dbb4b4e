/*
 * Moves jobs through their states and hands them from the threads that queue them to the workers
 * that pop them. Requests to pause, resume, start or stop are compare-and-swap loops on one atomic
 * word, while setState writes outright and wakes those waiting for the job's end. Queueing pushes
 * under the queue's own lock, then raises queuedCount_, which waitForJob watches, under
 * signalMutex_. waitForJob takes signalMutex_ first and a queue lock second, so signalQueued must
 * be called with no queue lock held.
 */
#include "download/job_pool.h"

#include <mutex>

#include "download/engine_log.h"

namespace dle {
namespace {

bool StoppedOrStopping(int32_t state) {
  return state == STOP_REQUESTED_STATE || state == STOPPED_STATE || state == FINISHED_STATE;
}

}  // namespace

// The state may change under us (the job finishing on its worker), so each
// change is made only from the state it was decided on.
bool BaseJob::pauseJob() {
  int32_t seen = state_.load();
  for (;;) {
    if (StoppedOrStopping(seen)) {
      logInfo("BaseJob::pauseJob: job is either stopped or getting stopped");
      return false;
    }
    const int32_t next = seen == RUNNING_STATE ? PAUSE_REQUESTED_STATE : IDLE_STATE;
    // A failed exchange loads the current state into seen, so the next turn decides afresh. The
    // weak form may also fail spuriously, which the loop absorbs.
    if (state_.compare_exchange_weak(seen, next))
      return true;
  }
}

bool BaseJob::resumeJob() {
  int32_t seen = state_.load();
  for (;;) {
    if (StoppedOrStopping(seen)) {
      logInfo("BaseJob::resumeJob : job is either stopped or getting stopped");
      return false;
    }
    if (state_.compare_exchange_weak(seen, RUNNING_STATE))
      return true;
  }
}

bool BaseJob::startRunning() {
  int32_t seen = state_.load();
  for (;;) {
    if (seen == PAUSE_REQUESTED_STATE || seen == STOP_REQUESTED_STATE)
      return false;
    if (state_.compare_exchange_weak(seen, RUNNING_STATE))
      return true;
  }
}

void BaseJob::setState(int32_t state) {
  state_.store(state);
  // Taken after the change, so a waiter about to sleep sees it or is woken.
  { std::lock_guard hold(endMutex_); }
  ended_.notify_all();
}

bool BaseJob::waitUntilEnded(platform::Timing::Nominal wait) {
  // Tested before the first sleep too, so a job that has already ended returns true at once.
  auto ended = [this] {
    const int32_t state = state_.load();
    return state == STOPPED_STATE || state == FINISHED_STATE;
  };
  std::unique_lock hold(endMutex_);
  return ended_.wait_for(hold, platform::Timing::Real(wait), ended);
}

bool BaseJob::terminate() {
  int32_t seen = state_.load();
  for (;;) {
    // A finished job moves on to STOPPED_STATE and does not fall back to a mere stop request.
    const int32_t next =
        seen == STOPPED_STATE || seen == FINISHED_STATE ? STOPPED_STATE : STOP_REQUESTED_STATE;
    if (state_.compare_exchange_weak(seen, next))
      return true;
  }
}

JobPoolContainer::Queue* JobPoolContainer::queueAt(int queueIndex) {
  // queues_ has two elements, so any other index is turned away before it is used.
  return queueIndex == kDownloadQueue || queueIndex == kSerializationQueue ? &queues_[queueIndex]
                                                                           : nullptr;
}

bool JobPoolContainer::enqueueJob(std::unique_ptr<BaseJob> job, int queueIndex) {
  Queue* queue = queueAt(queueIndex);
  // The job was passed by value, so a refused one is destroyed on return.
  if (!job || !queue) {
    logError("JobPoolContainer::enqueueJob : invalid parameters. ");
    return false;
  }
  {
    std::lock_guard hold(queue->lock);
    queue->jobs.push_back(std::move(job));
  }
  signalQueued();
  return true;
}

bool JobPoolContainer::enqueueJobAtFront(std::unique_ptr<BaseJob> job, int queueIndex) {
  Queue* queue = queueAt(queueIndex);
  if (!job || !queue) {
    logError("JobPoolContainer::enqueueJobAtFront : invalid parameters. ");
    return false;
  }
  {
    std::lock_guard hold(queue->lock);
    queue->jobs.push_front(std::move(job));
  }
  signalQueued();
  return true;
}

bool JobPoolContainer::popNextJob(std::unique_ptr<BaseJob>& job, int queueIndex) {
  Queue* queue = queueAt(queueIndex);
  if (!queue) {
    logError("JobPoolContainer::popNextJob : invalid parameters. ");
    return false;
  }
  std::lock_guard hold(queue->lock);
  if (queue->jobs.empty())
    return false;
  job = std::move(queue->jobs.front());
  queue->jobs.pop_front();
  return true;
}

int32_t JobPoolContainer::queueLength(int queueIndex) {
  Queue* queue = queueAt(queueIndex);
  if (!queue)
    return 0;
  std::lock_guard hold(queue->lock);
  return static_cast<int32_t>(queue->jobs.size());
}

void JobPoolContainer::signalQueued() {
  {
    std::lock_guard hold(signalMutex_);
    ++queuedCount_;
  }
  queued_.notify_all();
}

void JobPoolContainer::waitForJob(int queueIndex, platform::Timing::Nominal wait,
                                  const std::function<bool()>& stop) {
  std::unique_lock hold(signalMutex_);
  // Noted before the queue is looked at. A job pushed after that look can raise the count only
  // once the wait has released signalMutex_, so its signal is not missed.
  const uint64_t seen = queuedCount_;
  if (queueLength(queueIndex) > 0)
    return;
  // queuedCount_ covers both queues, so a push to the other one ends the wait too; the caller has
  // to pop to find out.
  queued_.wait_until(hold, platform::Timing::Deadline(wait),
                     [&] { return queuedCount_ != seen || (stop && stop()); });
}

// Taking the mutex for a moment lets a waiter that has just checked stop go to sleep before the
// notify, which it would otherwise miss.
void JobPoolContainer::wakeWaiters() {
  { std::lock_guard hold(signalMutex_); }
  queued_.notify_all();
}

void JobPoolContainer::keepFailedJob(std::unique_ptr<BaseJob> job) {
  if (!job)
    return;
  std::lock_guard hold(failed_.lock);
  failed_.jobs.push_back(std::move(job));
}

void JobPoolContainer::deleteAllJobs() {
  for (Queue* queue : {&queues_[0], &queues_[1], &failed_}) {
    // Jobs are destroyed outside the lock: a job's destructor may log or wait.
    std::deque<std::unique_ptr<BaseJob>> doomed;
    {
      std::lock_guard hold(queue->lock);
      // The swap empties the queue in one step; doomed is destroyed at the end of this turn of the
      // loop, after hold.
      doomed.swap(queue->jobs);
    }
  }
}

}  // namespace dle
