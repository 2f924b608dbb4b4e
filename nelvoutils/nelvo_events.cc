#include "nelvoutils/nelvo_events.h"

#include <time.h>

#include <cerrno>
#include <chrono>

#include "nelvoutils/log_levels.h"
#include "nelvoutils/nelvo_log.h"
#include "platform/timing.h"

namespace {

// Unlocks on every way out, cancellation of the waiting thread included.
class MutexHolder {
 public:
  explicit MutexHolder(pthread_mutex_t* mutex) : mutex_(mutex) { pthread_mutex_lock(mutex_); }
  ~MutexHolder() { pthread_mutex_unlock(mutex_); }
  MutexHolder(const MutexHolder&) = delete;
  MutexHolder& operator=(const MutexHolder&) = delete;

 private:
  pthread_mutex_t* mutex_;
};

// Longest wait honoured as a limit (about 35 years); keeps the arithmetic in range.
constexpr int64_t kLongestWaitMs = int64_t{1} << 40;

timespec MonotonicDeadline(int64_t milliseconds) {
  if (milliseconds > kLongestWaitMs)
    milliseconds = kLongestWaitMs;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  int64_t real = platform::Timing::Real(std::chrono::milliseconds(milliseconds)).count();
  int64_t nanoseconds = now.tv_nsec + real % 1'000'000'000;
  timespec deadline{};
  deadline.tv_sec =
      now.tv_sec + static_cast<time_t>(real / 1'000'000'000 + nanoseconds / 1'000'000'000);
  deadline.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
  return deadline;
}

}  // namespace

Nelvo_Event_t* CreateEvnt() {
  auto* event = new Nelvo_Event_t;
  event->unsignalled = true;
  bool made = false;
  if (pthread_mutex_init(&event->mutex, nullptr) != 0) {
    nelvo::UtilityLog(nullptr, nelvo::kLogError, "NelvoEventsIntl",
                      "Failed to initialise the Mutex");
  } else if (pthread_cond_init(&event->condition, nullptr) != 0) {
    nelvo::UtilityLog(nullptr, nelvo::kLogError, "NelvoEventsIntl",
                      "Failed to initialise the Condition Variable");
    pthread_mutex_destroy(&event->mutex);
  } else {
    made = true;
  }
  if (!made) {
    delete event;
    nelvo::UtilityLog(nullptr, nelvo::kLogWarn, "NelvoEvents", "Failed in CreateEvnt");
    return nullptr;
  }
  return event;
}

int SetEvnt(Nelvo_Event_t* event) {
  if (event == nullptr) {
    nelvo::UtilityLog(nullptr, nelvo::kLogError, "NelvoEvents",
                      "NULL Nelvo_Event_t object passed in SetEvnt ");
    return -1;
  }
  MutexHolder hold(&event->mutex);
  event->unsignalled = false;
  pthread_cond_signal(&event->condition);
  return 0;
}

int WaitforEvent(Nelvo_Event_t* event, int64_t milliseconds) {
  if (event == nullptr) {
    nelvo::UtilityLog(nullptr, nelvo::kLogError, "NelvoEvents",
                      "NULL Nelvo_Event_t object passed in WaitforEvent ");
    return kEventError;
  }
  const bool limited = milliseconds >= 0;
  const timespec deadline = limited ? MonotonicDeadline(milliseconds) : timespec{};

  MutexHolder hold(&event->mutex);
  int result = kEventSignalled;
  while (event->unsignalled) {
    int rc = limited ? pthread_cond_clockwait(&event->condition, &event->mutex, CLOCK_MONOTONIC,
                                              &deadline)
                     : pthread_cond_wait(&event->condition, &event->mutex);
    // A signal that lands together with the time-out counts as a signal: the
    // reset below would otherwise swallow it unseen.
    if (!event->unsignalled) {
      result = rc == 0 || rc == ETIMEDOUT ? kEventSignalled : kEventError;
      break;
    }
    if (rc == ETIMEDOUT) {
      result = kEventTimedOut;
      break;
    }
    if (rc != 0) {  // waiting again would only fail again
      result = kEventError;
      break;
    }
    // Spurious wake-up, or another waiter took the signal: wait on to the
    // same deadline.
  }
  // Reset inside the same hold, so a signal given right after this wait is
  // kept for the next one.
  event->unsignalled = true;
  return result;
}

int DestroyEvent(Nelvo_Event_t* event) {
  if (event == nullptr) {
    nelvo::UtilityLog(nullptr, nelvo::kLogError, "NelvoEvents",
                      "NULL Nelvo_Event_t object passed in DestroyEvent ");
    return -1;
  }
  // Taking the mutex once lets a signaller that is already inside finish.
  pthread_mutex_lock(&event->mutex);
  pthread_mutex_unlock(&event->mutex);
  pthread_cond_destroy(&event->condition);
  pthread_mutex_destroy(&event->mutex);
  delete event;
  return 0;
}
