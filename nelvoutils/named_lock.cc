/*
 * Sends lock and unlock to one of two mutexes, chosen at construction by whether the name is
 * empty.
 */
#include "nelvoutils/named_lock.h"

NamedLock::NamedLock(const std::string& name) : name_(name), unnamed_(name.empty()) {}

void NamedLock::lock() {
  if (unnamed_)
    mutex_.lock();
  else
    recursive_.lock();
}

void NamedLock::unlock() {
  if (unnamed_)
    mutex_.unlock();
  else
    recursive_.unlock();
}

NamedLock& ProcessWideLock() {
  static NamedLock lock("");
  return lock;
}
