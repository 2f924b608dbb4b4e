/*
 * Wraps a std::mutex so that debug builds can tell its holder: a thread's key is stored after it
 * gets the lock and cleared before it gives it up. Release builds leave only the mutex.
 */
#include "signin/foundation/log_mutex.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>

namespace talvo::kvl::internal {

// constinit gives the lock its value at compile time, so static initialisers elsewhere may already
// lock it.
constinit LogMutexType LogMutex;

#ifndef NDEBUG
namespace {

// Never 0, which stands for "no holder".
std::size_t CurrentThreadKey() {
  return std::hash<std::thread::id>{}(std::this_thread::get_id()) | 1u;
}

}  // namespace
#endif

#ifndef NDEBUG
namespace {

void ReportReentry() {
  std::fputs("LogMutex: the thread that holds the logging lock asked for it again\n", stderr);
  std::abort();
}

}  // namespace
#endif

void LogMutexType::lock() {
#ifndef NDEBUG
  if (HeldByCurrentThread())
    ReportReentry();
#endif
  mutex_.lock();
#ifndef NDEBUG
  holder_.store(CurrentThreadKey(), std::memory_order_relaxed);
#endif
}

bool LogMutexType::try_lock() {
#ifndef NDEBUG
  if (HeldByCurrentThread())
    ReportReentry();
#endif
  if (!mutex_.try_lock())
    return false;
#ifndef NDEBUG
  holder_.store(CurrentThreadKey(), std::memory_order_relaxed);
#endif
  return true;
}

void LogMutexType::unlock() {
#ifndef NDEBUG
  // Cleared while the lock is still held; after the unlock it could wipe out the next holder's
  // key.
  holder_.store(0, std::memory_order_relaxed);
#endif
  mutex_.unlock();
}

bool LogMutexType::HeldByCurrentThread() const {
#ifndef NDEBUG
  return holder_.load(std::memory_order_relaxed) == CurrentThreadKey();
#else
  return true;
#endif
}

}  // namespace talvo::kvl::internal
