#include "platform/termination_signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {
namespace {

// Each signal sent to the process reaches the watcher's handler, also while a
// thread that does not block them (as a library's thread made before main)
// is there to take them: the signal then comes through the handler's pipe,
// though the signalfd was woken for it as it was sent.
TEST(TerminationSignalsTest, EverySignalReachesTheHandlerAlsoThroughAThreadThatTakesIt) {
#if defined(__SANITIZE_THREAD__)
  // Under the thread sanitizer a signal that such a thread takes often never
  // reaches the handler installed for it: the thread took it, nothing is left
  // pending, yet the handler is not called, not even once the thread wakes
  // and ends. With the thread parked in a read every run lost a signal, while
  // the same runs without the sanitizer took between 9 and 130 of the 300
  // through the handler and lost none.
  GTEST_SKIP() << "the thread sanitizer drops signals another thread takes";
#endif
  BlockTerminationSignals();
  std::mutex mutex;
  std::condition_variable changed;
  int handled = 0;
  bool done = false;
  {
    TerminationSignalWatcher watcher([&](int signal) {
      EXPECT_TRUE(signal == SIGTERM || signal == SIGINT) << signal;
      std::lock_guard lock(mutex);
      ++handled;
      changed.notify_all();
    });
    ASSERT_TRUE(watcher.watching());
    std::thread library([&] {
      UnblockTerminationSignals();
      std::unique_lock lock(mutex);
      changed.wait(lock, [&] { return done; });
    });
    constexpr int kSignals = 300;
    for (int sent = 1; sent <= kSignals; ++sent) {
      ASSERT_EQ(kill(getpid(), sent % 2 ? SIGTERM : SIGINT), 0);
      std::unique_lock lock(mutex);
      // A signal takes microseconds to arrive; a lost one never does.
      if (!changed.wait_for(lock, std::chrono::seconds(10), [&] { return handled == sent; })) {
        ADD_FAILURE() << "signal " << sent << " of " << kSignals << " never reached the handler";
        break;
      }
    }
    {
      std::lock_guard lock(mutex);
      done = true;
      changed.notify_all();
    }
    library.join();
  }
  UnblockTerminationSignals();
}

// A signal the process was started to ignore (SIGHUP under nohup) stays
// ignored: the watcher neither takes it nor lets it end the process, and the
// others still reach the handler.
TEST(TerminationSignalsTest, ASignalTheProcessIgnoresStaysIgnored) {
  struct sigaction ignore {
  }, before{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGHUP, &ignore, &before), 0);
  BlockTerminationSignals();
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> handled;
  {
    TerminationSignalWatcher watcher([&](int signal) {
      std::lock_guard lock(mutex);
      handled.push_back(signal);
      changed.notify_all();
    });
    ASSERT_TRUE(watcher.watching());
    EXPECT_TRUE(SignalIgnored(SIGHUP));
    ASSERT_EQ(kill(getpid(), SIGHUP), 0);
    // Sent after it: once this one is handled, the first had its chance.
    ASSERT_EQ(kill(getpid(), SIGTERM), 0);
    std::unique_lock lock(mutex);
    EXPECT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return !handled.empty(); }));
    EXPECT_EQ(handled, std::vector<int>{SIGTERM});
  }
  UnblockTerminationSignals();
  sigaction(SIGHUP, &before, nullptr);
}

}  // namespace
}  // namespace platform
