#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

// What wakes the workflow thread for its next step: every change of a word
// the step reads (the state, the UI action) counts, whoever writes it, so the
// thread waits only while nothing it would act on has changed. The wait keeps
// the step period as its upper bound, for what is still only polled (a
// gateway coming up, a flag of another neighbour).
class StepSignal {
 public:
  void notify() {
    std::lock_guard hold(mutex_);
    ++changes_;
    changed_.notify_all();
  }
  uint64_t changes() const {
    std::lock_guard hold(mutex_);
    return changes_;
  }
  // Returns once the count has moved on from `seen`, or after `period`.
  void waitPast(uint64_t seen, std::chrono::nanoseconds period) {
    std::unique_lock hold(mutex_);
    changed_.wait_for(hold, period, [&] { return changes_ != seen; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t changes_ = 0;
};

// An atomic word whose changes wake the workflow thread; a write of the value
// it holds already is no change and wakes nothing.
template <typename T>
class SignalledWord {
 public:
  SignalledWord(T initial, StepSignal& signal) : value_(initial), signal_(signal) {}
  SignalledWord(const SignalledWord&) = delete;
  SignalledWord& operator=(const SignalledWord&) = delete;

  T load() const { return value_.load(); }
  void store(T value) {
    if (value_.exchange(value) != value)
      signal_.notify();
  }
  bool compare_exchange_strong(T& expected, T desired) {
    if (!value_.compare_exchange_strong(expected, desired))
      return false;
    if (expected != desired)
      signal_.notify();
    return true;
  }

 private:
  std::atomic<T> value_;
  StepSignal& signal_;
};
