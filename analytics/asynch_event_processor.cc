/*
 * Runs one worker thread that takes events from a locked queue and hands them to the manager's
 * sendEvents, one at a time or in batches of equal context. Senders push and signal; the worker
 * sleeps on the same signal when the queue is empty. The state goes from running to stop requested
 * to finished, and the worker ends only once it finds the queue empty after a request. start comes
 * first, and stop joins the worker before the signal is destroyed.
 */
#include "analytics/asynch_event_processor.h"

#include <chrono>
#include <vector>

#include "analytics/analytics_manager.h"
#include "platform/timing.h"

namespace AnalyticsFramework {

AsynchEventProcessor::AsynchEventProcessor(nelvo::Logger* logger) : logger_(logger) {}

AsynchEventProcessor::~AsynchEventProcessor() {
  stop();
}

// The manager must outlive the worker, which calls it without holding a share. Pointer and state
// are set before the thread exists because the thread reads them.
void AsynchEventProcessor::start(AnalyticsManager* manager) {
  manager_ = manager;
  state_ = kRunning;
  // The new thread's first takeBatch waits for this lock, so it begins after workerCreated_ is
  // set.
  ScopedLock lock(&queueLock_);
  wake_ = CreateEvnt();
  workerCreated_ = wake_ != nullptr && worker_.create(&AsynchEventProcessor::MainThreadProc, this);
}

bool AsynchEventProcessor::enqueue(const std::shared_ptr<AnalyticsData>& data) {
  if (!data || !data->event)
    return false;
  {
    // Push and signal stay under the lock, so stop cannot destroy the signal between the check and
    // its use.
    ScopedLock lock(&queueLock_);
    if (workerCreated_ && wake_ != nullptr) {
      queue_.push_back(data);
      SetEvnt(wake_);
      return true;
    }
  }
  if (logger_)
    logger_->info("Thread is not live or event is not created. So event will NOT not be sent");
  return false;
}

size_t AsynchEventProcessor::queueLength() {
  ScopedLock lock(&queueLock_);
  return queue_.size();
}

// The queue counts as empty once the worker has taken the last batch, even if that batch is still
// being sent. With zero or fewer seconds, whatever is queued is dropped at once.
bool AsynchEventProcessor::waitForQueue(int32_t seconds) {
  if (logger_)
    logger_->info("Waiting for maximum %d seconds before discarding all queued up events.",
                  seconds);
  // Polled against the clock, not counted in steps: on a loaded machine each
  // step overshoots, and the teardown would wait well past what it was given.
  if (seconds > 0) {
    const auto deadline = platform::Timing::Deadline(std::chrono::seconds(seconds));
    while (queueLength() > 0 && std::chrono::steady_clock::now() < deadline)
      platform::Timing::Sleep(std::chrono::milliseconds(10));
  }
  ScopedLock lock(&queueLock_);
  if (!queue_.empty()) {
    if (logger_)
      logger_->info("Discarding all the queued up events. Total %d events will be discared",
                    static_cast<int>(queue_.size()));
    queue_.clear();
  }
  return true;
}

void AsynchEventProcessor::requestStop() {
  ScopedLock lock(&queueLock_);
  if (state_ == kNotStarted || (wake_ == nullptr && !workerCreated_))
    return;  // never started, or stopped already
  if (state_ != kRunning)
    return;  // asked already
  if (logger_)
    logger_->info("Waiting for the async thread to get the task completed");
  // Set before the signal, so that the woken worker finds the request when its queue is empty.
  state_ = kStopRequested;
  if (workerCreated_)
    SetEvnt(wake_);
}

// Looks at the state before the clock, so a worker that has finished is reported as ended even
// when the deadline has passed. Without a worker there is nothing to wait for.
bool AsynchEventProcessor::waitUntilEnded(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    {
      ScopedLock lock(&queueLock_);
      if (!workerCreated_ || state_ == kFinished)
        return true;
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return false;
    platform::Timing::Sleep(std::chrono::milliseconds(10));
  }
}

void AsynchEventProcessor::stop() {
  requestStop();
  bool hadWorker;
  {
    ScopedLock lock(&queueLock_);
    if (state_ == kNotStarted || (wake_ == nullptr && !workerCreated_))
      return;  // never started, or stopped already
    hadWorker = workerCreated_;
  }
  // The worker sends what is still queued, then ends; nothing it uses is freed before that.
  if (hadWorker)
    worker_.join();
  ScopedLock lock(&queueLock_);
  workerCreated_ = false;
  if (logger_)
    logger_->debug("Cleaning up the event queue");
  if (wake_ != nullptr)
    DestroyEvent(wake_);
  // A null signal and no worker together mark the processor as stopped, which makes a second stop,
  // such as the destructor's, return early.
  wake_ = nullptr;
  queue_.clear();
}

void AsynchEventProcessor::MainThreadProc(void* self) {
  static_cast<AsynchEventProcessor*>(self)->run();
}

// An empty result means nothing was queued. When batching, queued contexts A, B, A, C give a batch
// of the two As and leave B, C.
std::deque<std::shared_ptr<AnalyticsData>> AsynchEventProcessor::takeBatch() {
  ScopedLock lock(&queueLock_);
  std::deque<std::shared_ptr<AnalyticsData>> batch;
  if (queue_.empty())
    return batch;
  batch.push_back(queue_.front());
  queue_.pop_front();
  if (!manager_->batching())
    return batch;
  // Items with the front item's context join its batch; the others keep their order behind.
  std::deque<std::shared_ptr<AnalyticsData>> rest;
  const AnalyticsData& front = *batch.front();
  for (auto& item : queue_) {
    // Text, identity and presence must agree. Equal texts from different buffers are not joined,
    // nor is one buffer whose text changed between sends.
    if (item->contextIdentity == front.contextIdentity && item->context == front.context &&
        item->hasContext == front.hasContext)
      batch.push_back(std::move(item));
    else
      rest.push_back(std::move(item));
  }
  queue_ = std::move(rest);
  return batch;
}

void AsynchEventProcessor::run() {
  for (;;) {
    std::deque<std::shared_ptr<AnalyticsData>> batch = takeBatch();
    if (batch.empty()) {
      // Looked at only when nothing is queued, which is why a stop still lets the remaining events
      // go out.
      if (state_ == kStopRequested)
        break;
      // Waits without a time limit. A request may come just after the check above, so the signal
      // has to stay set until this wait sees it.
      if (WaitforEvent(wake_, -1) != kEventSignalled && logger_)
        logger_->warn("AsynchEventProcessor", "failure in WaitforEvent");
      continue;
    }
    if (!manager_->batching() && logger_)
      logger_->info("Event with guid '%s' is being sent", batch.front()->handle.get());
    std::vector<std::shared_ptr<AnalyticsData>> items(batch.begin(), batch.end());
    // The result is not looked at: a failed batch is not queued again, and its records are removed
    // as after a success.
    manager_->sendEvents(items);
    for (const auto& item : items)
      manager_->removeData(item);
  }
  // Set after the last send, so waitUntilEnded does not report an end while a request is still
  // running.
  state_ = kFinished;
  if (logger_)
    logger_->info("Async thread is completed. Now exiting from function.");
}

}  // namespace AnalyticsFramework
