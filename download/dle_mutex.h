#pragma once

#include <pthread.h>

namespace dle {

// The engine's lock: one POSIX mutex with default attributes. A lock
// operation that fails leaves the engine in a state it cannot reason about,
// so the failure is logged and the process ends (exit status -21 init,
// -22 acquire, -23 release, -24 remove).
class DLEMutex {
 public:
  DLEMutex();   // init
  ~DLEMutex();  // remove
  DLEMutex(const DLEMutex&) = delete;
  DLEMutex& operator=(const DLEMutex&) = delete;

  void acquire();
  void release();

  // Destroys the mutex now; the destructor then leaves it alone.
  void remove();

  // So that std::lock_guard and std::unique_lock can hold one.
  void lock() { acquire(); }
  void unlock() { release(); }

 private:
  pthread_mutex_t mutex_;
  bool removed_ = false;
};

}  // namespace dle
