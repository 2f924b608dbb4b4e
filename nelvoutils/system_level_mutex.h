#pragma once

#include <sys/types.h>

namespace NelvoUtils {

// A system-wide try-lock over one System V semaphore (1 free, 0 taken), keyed
// by ftok of the lock key folder ("/tmp") and `id`. Only the low 8 bits of the
// id take part in the key, so ids that share them share one lock. A process
// that ends or dies while holding the lock frees it (SEM_UNDO). The set is
// left in the system. One object is used by one thread at a time.
//
// Whose processes meet in a lock: every user's (kMachine: the other
// installers' locks, which this one only probes; the set is 0666), or only
// the effective user's (kUser: the lock this installer takes). A user's lock
// is a set of that user's, 0600, so no other user can take or hold it; a
// user other than root keys it by their user id as well, so each user's
// copies meet in a set of their own. A set found under the key that is not
// the user's own (made or owned by someone else, or open to others) is never
// used: root removes it and makes its own, so nobody can stop root's runs by
// making the set first; anyone else is refused the lock (logged).
class SystemLevelMutex {
 public:
  enum class Sharing { kMachine, kUser };

  explicit SystemLevelMutex(int id, Sharing sharing = Sharing::kMachine);

  // The key a lock of that id takes for that user (-1 when the lock key
  // folder cannot be read).
  static key_t keyFor(int id, Sharing sharing, uid_t user);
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
  // The set to take, opened or made; -1 when there is none to use.
  int openSet();

  int id_;
  Sharing sharing_;
  int setId_ = -1;
  bool held_ = false;
};

// `isLocked` of a mutex with that id.
bool IsSystemLevelMutexLocked(int id);

}  // namespace NelvoUtils
