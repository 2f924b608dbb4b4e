#pragma once

#include <sys/types.h>

#include "platform/unique_fd.h"

namespace NelvoUtils {

// A system-wide try-lock. Taken without waiting; held until `unlock`, the
// object's end or the process's end, a process that dies freeing it. Only the
// low 8 bits of the id name the lock, so ids that share them share one lock.
// One object is used by one thread at a time.
//
// Whose processes meet in a lock: every user's (kMachine: the other
// installers' locks, which this one only probes), or only the effective
// user's (kUser: the lock this installer takes). Nobody else can make, take
// or hold a user's lock, whatever they made first:
//  - every user's, and root's own: one System V semaphore (1 free, 0 taken,
//    given back with SEM_UNDO) keyed by ftok of the lock key folder ("/tmp")
//    and the id, left in the system. Every user's is 0666, root's 0600; a set
//    under root's key that another user made is removed and root makes its
//    own.
//  - a plain user's own: an open-file-description lock (F_OFD_SETLK) on the
//    file "vandry-lock-<low 8 bits>" (0600) in the first folder of the
//    user's that nobody else can write: $XDG_RUNTIME_DIR, /run/user/<uid>
//    (under the system root), then "Vandry" in the user's state folder (made
//    0700 when needed). Folders and file are opened without following a
//    link, checked on their descriptors and passed over (logged) when not the
//    user's or open to others; with no folder left the lock is refused. Two
//    objects exclude each other as two processes do. The file stays: a lock
//    is freed by its holder's end, never by removing the file. A process
//    forked without exec holds the lock along with its parent until it ends;
//    the descriptor does not cross an exec.
class SystemLevelMutex {
 public:
  enum class Sharing { kMachine, kUser };

  explicit SystemLevelMutex(int id, Sharing sharing = Sharing::kMachine);

  // Releases the lock when held.
  virtual ~SystemLevelMutex();
  SystemLevelMutex(const SystemLevelMutex&) = delete;
  SystemLevelMutex& operator=(const SystemLevelMutex&) = delete;

  // Takes the lock without waiting. True when taken now or already held by
  // this object; false when someone holds it or it cannot be made.
  virtual bool lock();
  // True when not held; false when the release fails.
  virtual bool unlock();
  // True while anyone (this object included) holds the lock. Asking makes
  // nothing and takes nothing.
  virtual bool isLocked();
  // Waits until nobody holds the lock (true at once when it was never made),
  // without keeping it. False when this object holds it itself.
  virtual bool waitForRelease();

 private:
  // Whether this lock is a plain user's file lock.
  bool inUserFolder() const;
  // The set to take, opened or made; -1 when there is none to use.
  int openSet();

  int id_;
  Sharing sharing_;
  int setId_ = -1;
  platform::UniqueFd file_;
  bool held_ = false;
};

// `isLocked` of a mutex with that id.
bool IsSystemLevelMutexLocked(int id);

}  // namespace NelvoUtils
