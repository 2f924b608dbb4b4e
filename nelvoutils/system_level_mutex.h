#pragma once

namespace NelvoUtils {

// A system-wide try-lock over one System V semaphore (1 free, 0 taken), keyed
// by ftok of the lock key folder ("/tmp") and `id`. Only the low 8 bits of the
// id take part in the key, so ids that share them share one lock. A process
// that ends or dies while holding the lock frees it (SEM_UNDO). The set is
// left in the system. One object is used by one thread at a time.
class SystemLevelMutex {
 public:
  explicit SystemLevelMutex(int id);
  // Releases the lock when held.
  virtual ~SystemLevelMutex();
  SystemLevelMutex(const SystemLevelMutex&) = delete;
  SystemLevelMutex& operator=(const SystemLevelMutex&) = delete;

  // Takes the lock without waiting. True when taken now or already held by
  // this object; false when someone holds it or the set cannot be made.
  virtual bool lock();
  // True when not held; false when no set is open or the release fails.
  virtual bool unlock();
  // True while anyone (this object included) holds the lock.
  virtual bool isLocked();
  // Waits until nobody holds the lock (true at once when the set does not
  // exist), without keeping it. False when this object holds it itself.
  virtual bool waitForRelease();

 private:
  int id_;
  int setId_ = -1;
  bool held_ = false;
};

// `isLocked` of a mutex with that id.
bool IsSystemLevelMutexLocked(int id);

}  // namespace NelvoUtils
