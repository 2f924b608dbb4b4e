#pragma once

#include <atomic>

#include "nelvoutils/named_lock.h"

namespace AnalyticsFramework {

// The process-wide instance of a manager: made on first use and destroyed on request, each
// under the manager's own lock (tested before and again after taking it).
template <typename Manager>
class ManagerSingleton {
 public:
  static Manager& get() {
    if (Manager* existing = pointer().load(std::memory_order_acquire))
      return *existing;
    ScopedLock lock(&mutex());
    Manager* made = pointer().load(std::memory_order_relaxed);
    if (made == nullptr) {
      made = new Manager();
      pointer().store(made, std::memory_order_release);
    }
    return *made;
  }

  static void destroy() {
    ScopedLock lock(&mutex());
    delete pointer().exchange(nullptr);
  }

  // Test-only: `replacement` (owned from now on) takes the place of the instance.
  static void replace(Manager* replacement) {
    ScopedLock lock(&mutex());
    delete pointer().exchange(replacement);
  }

 private:
  static std::atomic<Manager*>& pointer() {
    static std::atomic<Manager*> instance{nullptr};
    return instance;
  }
  static NamedLock& mutex() {
    static NamedLock lock;
    return lock;
  }
};

}  // namespace AnalyticsFramework
