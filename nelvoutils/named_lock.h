#pragma once

#include <mutex>
#include <string>

// An in-process lock. With a name it is recursive (the holder may take it
// again, and must give it back as often); without one it is a plain mutex that
// its holder never takes twice. The name is only a label: two locks with the
// same name are two independent locks.
class NamedLock {
 public:
  explicit NamedLock(const std::string& name = "");
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

  void lock();
  void unlock();

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::recursive_mutex recursive_;  // used when named
  bool unnamed_;
  std::mutex mutex_;  // used when unnamed
};

// Holds a `NamedLock` for one scope.
class ScopedLock {
 public:
  explicit ScopedLock(NamedLock* lock) : lock_(lock) { lock_->lock(); }
  ~ScopedLock() { lock_->unlock(); }
  ScopedLock(const ScopedLock&) = delete;
  ScopedLock& operator=(const ScopedLock&) = delete;

 private:
  NamedLock* lock_;
};

// The process-wide unnamed lock (the analytics ingest handling serialises on it).
NamedLock& ProcessWideLock();
