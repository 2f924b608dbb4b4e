#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

namespace talvo::kvl::internal {

// The library's one logging lock, held by every logging call site from
// GetLogger to the end of its write. It is a plain, non-recursive mutex: code
// that runs while it is held (formatting, the log targets, the logger's
// creation) must never log. Debug builds record the holder so that a second
// lock from the same thread is reported at once instead of hanging, and so
// that code which relies on the lock can check that its caller holds it.
class LogMutexType {
 public:
  constexpr LogMutexType() noexcept = default;
  LogMutexType(const LogMutexType&) = delete;
  LogMutexType& operator=(const LogMutexType&) = delete;

  void lock();
  bool try_lock();
  void unlock();

  // Whether the calling thread holds the lock. Always true in release builds,
  // where the holder is not recorded.
  bool HeldByCurrentThread() const;

 private:
  std::mutex mutex_;
#ifndef NDEBUG
  std::atomic<std::size_t> holder_{0};
#endif
};

extern constinit LogMutexType LogMutex;

}  // namespace talvo::kvl::internal
