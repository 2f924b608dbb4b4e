#pragma once

#include <pthread.h>

// The function a `PosixThread` runs: one untyped argument, no result.
typedef void (*PosixThreadFunction)(void* argument);

// A handle over one POSIX thread. The object itself is not synchronised: one
// owning thread calls `create`, `join` and `reset`. Dropping the object neither
// joins nor cancels its thread; owners join before what the thread uses goes.
class PosixThread {
 public:
  // Every user of this system creates joinable threads (detached = false).
  explicit PosixThread(bool detached = false);

  // Starts function(argument). False for a null function or when the thread
  // cannot be created. On success the handle is kept and written to `handle`
  // when one is given.
  bool create(PosixThreadFunction function, void* argument, pthread_t* handle = nullptr);

  // Waits for the held thread to end and forgets it. With `cancelFirst` the
  // thread is asked to cancel first and is still joined, so no thread is ever
  // forgotten while it runs. False when no thread is held or the join fails;
  // the join's error number goes to `errorCode` when one is given (untouched
  // when no thread is held).
  bool join(int* errorCode = nullptr, bool cancelFirst = false);

  // Forgets the handle without touching the thread.
  void reset();

  // The held thread, or a null handle when none is held.
  pthread_t getHandle() const { return held_ ? handle_ : pthread_t{}; }

 private:
  pthread_t handle_{};
  bool held_ = false;
  bool detached_;
};
