/*
 * Probes the locks from a second thread, because a thread that may re-enter a lock cannot tell by
 * itself that the lock is held. Checks that a lock stays taken wait for a few milliseconds; checks
 * that it becomes free allow five seconds but return as soon as it is obtained.
 */
#include "nelvoutils/named_lock.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "nelvoutils/login_user_section.h"
#include "testbed/support/test_support.h"

namespace {

using namespace std::chrono_literals;

// Another thread that takes `lock` (and gives it straight back) as soon as it can.
class Contender {
 public:
  explicit Contender(NamedLock& lock)
      : thread_([this, &lock] {
          lock.lock();
          got_ = true;
          lock.unlock();
        }) {}
  // The join lasts until the thread has had the lock, so the lock must be released before a
  // contender is destroyed. Tests with a holding scope therefore declare the contender outside it.
  ~Contender() { thread_.join(); }

  // Whether it got the lock within `wait`.
  bool GotWithin(std::chrono::milliseconds wait) {
    auto end = std::chrono::steady_clock::now() + wait;
    while (!got_ && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(1ms);
    return got_;
  }

 private:
  // Declared before thread_, so the flag is initialised before the new thread can write it.
  std::atomic<bool> got_{false};
  std::thread thread_;
};

TEST(NamedLockTest, ANamedLockIsReenteredAndNeedsAsManyUnlocks) {
  NamedLock lock("TVDC.TEST.LOCK");
  lock.lock();
  lock.lock();
  Contender other(lock);
  // Two locks less one unlock leave the lock held once, so the contender must still wait.
  lock.unlock();
  EXPECT_FALSE(other.GotWithin(50ms));
  lock.unlock();
  EXPECT_TRUE(other.GotWithin(5s));
}

TEST(NamedLockTest, AnUnnamedLockExcludesOtherThreadsUntilTheScopeEnds) {
  NamedLock& lock = ProcessWideLock();
  EXPECT_TRUE(lock.name().empty());
  std::optional<Contender> other;
  {
    ScopedLock hold(&lock);
    // Started only once the lock is held; otherwise the contender could get it first.
    other.emplace(lock);
    EXPECT_FALSE(other->GotWithin(50ms));
  }
  EXPECT_TRUE(other->GotWithin(5s));
}

TEST(NamedLockTest, LocksWithTheSameNameAreIndependent) {
  NamedLock first("same"), second("same");
  ScopedLock hold(&first);
  Contender other(second);
  EXPECT_TRUE(other.GotWithin(5s));
}

TEST(LoginUserSectionTest, SerialisesSectionsNestsAndNeverSwitchesTheEffectiveUser) {
  testsupport::TempDir home;
  testsupport::ScopedConsoleUser console(testsupport::NobodyWithHome(home.path()));
  const uid_t effective = geteuid();
  std::optional<Contender> other;
  {
    SwitchToLoginUserCriticalSection outer;
    ASSERT_TRUE(outer.consoleUser().has_value());
    EXPECT_EQ(outer.consoleUser()->uid, 65534u);
    EXPECT_EQ(geteuid(), effective);
    {
      SwitchToLoginUserCriticalSection inner;  // same thread: no deadlock
      EXPECT_EQ(geteuid(), effective);
    }
    // The inner section has ended by now, and its unlock must not have released the outer one's
    // hold.
    other.emplace(SwitchToLoginUserCriticalSection::Lock());
    EXPECT_FALSE(other->GotWithin(50ms));
  }
  EXPECT_TRUE(other->GotWithin(5s));
  EXPECT_EQ(geteuid(), effective);
}

TEST(LoginUserSectionTest, WithoutAConsoleUserTheSectionStillHoldsTheLock) {
  testsupport::ScopedConsoleUser console(std::nullopt);
  std::optional<Contender> other;
  {
    SwitchToLoginUserCriticalSection section;
    EXPECT_FALSE(section.consoleUser().has_value());
    other.emplace(SwitchToLoginUserCriticalSection::Lock());
    EXPECT_FALSE(other->GotWithin(20ms));
  }
  EXPECT_TRUE(other->GotWithin(5s));
}

}  // namespace
