#pragma once

#include <string>

// A system-wide counting semaphore over a System V set of two semaphores, keyed
// by ftok of a key file and the project id (only its low 8 bits count).
// Semaphore 0 counts the free units (the maximum count at creation),
// semaphore 1 the objects in all processes that opened the set; the last one
// to go removes the set. Units and users are counted with SEM_UNDO, so a
// process that dies gives back what it held. One object is used by one thread
// at a time.
class SystemLevelSemaphore {
 public:
  // Where the key file lies.
  enum PathKind : int {
    kInTemporaryFolder = 0,  // the lock key folder ("/tmp"), then "/" and the file name
    kInConsoleUserHome = 1,  // the console user's home, then "/" and the file name
    // any other kind: the file name is the whole path
  };

  // Opens the set (counting this object as a user); holds no unit.
  SystemLevelSemaphore(int projectId, int maximumCount, int pathKind, const std::string& fileName);
  // Gives back a held unit, stops counting as a user and removes the set when
  // it was the last user.
  ~SystemLevelSemaphore();
  SystemLevelSemaphore(const SystemLevelSemaphore&) = delete;
  SystemLevelSemaphore& operator=(const SystemLevelSemaphore&) = delete;

  // Takes one unit without waiting; false when none is free or the set cannot
  // be opened.
  bool tryAcquire();
  // Gives the held unit back; true when none is held.
  bool release();
  // True when at least one unit is taken, by anyone.
  bool isHeldByAnyone();

  // True when the set could be opened.
  bool isOpen() const { return setId_ >= 0; }
  const std::string& keyFilePath() const { return keyFilePath_; }

 private:
  bool openSet(bool makeMissingKeyFile);
  bool claimForRemoval();

  int projectId_;
  int setId_ = -1;
  int maximumCount_;
  bool held_ = false;
  std::string keyFilePath_;
};

// Whether a unit of that semaphore is taken; true also when its set cannot be
// opened, so a missing facility looks like a busy lock.
bool IsSystemLevelSemaphoreHeld(int projectId, int maximumCount, int pathKind,
                                const std::string& fileName);
