#pragma once

#include <string>

namespace nelvo {

// Serialises the writers of one log file across threads and processes: a set
// of two System V semaphores keyed by ftok of the log path with the id 11.
// Semaphore 0 counts the started targets (in every process) that use the set,
// semaphore 1 is the write lock (1 when free). Both are changed with undo, so a
// process that dies gives back its lock and its place in the count. The set is
// 0600: the process that makes it as root hands it to the console user, so the
// user's installer and its elevated child meet in it and nobody else can
// take it. A set under the key that another user made or owns, or that is
// open to others, is never joined (root removes it and makes its own). The
// last user removes it.
class LogFileLock {
 public:
  LogFileLock() = default;
  ~LogFileLock() { close(); }
  LogFileLock(const LogFileLock&) = delete;
  LogFileLock& operator=(const LogFileLock&) = delete;

  // Joins (or makes) the set of the log file at `logPath`, which must exist.
  bool open(const std::string& logPath);
  // Leaves the set, removing it when nobody else uses it. True when it was
  // left to others or removed; false when nothing was open or leaving failed.
  bool close();
  bool isOpen() const { return set_ >= 0; }
  int id() const { return set_; }

  // Takes the write lock, waiting as long as it takes.
  bool acquire();
  bool release();

 private:
  int set_ = -1;
};

}  // namespace nelvo
