#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>

#include "analytics/analytics_data.h"
#include "nelvoutils/logger.h"
#include "nelvoutils/named_lock.h"
#include "nelvoutils/nelvo_events.h"
#include "nelvoutils/posix_thread.h"

namespace AnalyticsFramework {

class AnalyticsManager;

// The queue of one manager and the worker thread that sends it.
class AsynchEventProcessor {
 public:
  enum State : int32_t {
    kNotStarted = 0,
    kStopRequested = 3,
    kRunning = 4,
    kFinished = 5,
  };

  explicit AsynchEventProcessor(nelvo::Logger* logger);
  // Stops the worker (see stop).
  ~AsynchEventProcessor();
  AsynchEventProcessor(const AsynchEventProcessor&) = delete;
  AsynchEventProcessor& operator=(const AsynchEventProcessor&) = delete;

  // Creates the wake event and the worker; without them every enqueue is refused.
  void start(AnalyticsManager* manager);
  // Appends the record and wakes the worker; false when the record has no event or there is
  // no worker or wake event.
  bool enqueue(const std::shared_ptr<AnalyticsData>& data);
  // Waits (in 10 ms steps, at most `seconds`) for the queue to empty, then discards what is
  // left: the discarded events stay registered and are never sent. Always true.
  bool waitForQueue(int32_t seconds);
  // Asks the worker to end once the queue is sent, without waiting for it.
  void requestStop();
  // After requestStop: waits (in 10 ms steps) until the worker has ended, at most until
  // `deadline`. True when it has, or when there is none.
  bool waitUntilEnded(std::chrono::steady_clock::time_point deadline);
  // Lets the worker send what is queued, joins it, then frees the wake event and the queue.
  // Without a worker it returns at once. Safe to call more than once.
  void stop();

  int32_t state() const { return state_.load(); }
  size_t queueLength();

 private:
  static void MainThreadProc(void* self);
  void run();
  // The next batch, or nothing when the queue is empty.
  std::deque<std::shared_ptr<AnalyticsData>> takeBatch();

  nelvo::Logger* logger_;
  AnalyticsManager* manager_ = nullptr;
  std::atomic<int32_t> state_{kNotStarted};
  NamedLock queueLock_;
  std::deque<std::shared_ptr<AnalyticsData>> queue_;
  Nelvo_Event_t* wake_ = nullptr;  // guarded by queueLock_ once the worker runs
  PosixThread worker_;
  bool workerCreated_ = false;  // guarded by queueLock_
};

}  // namespace AnalyticsFramework
