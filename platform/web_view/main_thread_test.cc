#include "platform/web_view/main_thread.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/web_view/testing/gui_test_environment.h"

namespace platform::web {
namespace {

using testsupport::GuiTestEnvironment;

TEST(MainThreadTest, WorkFromOtherThreadsRunsOnTheMainThreadInOrder) {
  MainThread::Adopt();
  std::thread::id mainId = std::this_thread::get_id();
  std::vector<int> order;
  std::atomic<bool> waitedResult{false};
  std::atomic<bool> workerDone{false};
  std::thread worker([&] {
    MainThread::Post([&] { order.push_back(1); });
    MainThread::Post([&] { order.push_back(2); });
    waitedResult = MainThread::RunAndWait([&] {
      EXPECT_EQ(std::this_thread::get_id(), mainId);
      EXPECT_TRUE(MainThread::IsCurrent());
      order.push_back(3);
    });
    workerDone = true;
  });
  EXPECT_TRUE(GuiTestEnvironment::RunUntil([&] { return workerDone.load(); }));
  worker.join();
  EXPECT_TRUE(waitedResult);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(MainThreadTest, OnTheMainThreadWaitingWorkRunsAtOnceAndPostedWorkLater) {
  MainThread::Adopt();
  bool ran = false;
  EXPECT_TRUE(MainThread::RunAndWait([&] { ran = true; }));
  EXPECT_TRUE(ran);

  bool posted = false;
  MainThread::Post([&] { posted = true; });
  EXPECT_FALSE(posted);
  EXPECT_TRUE(GuiTestEnvironment::RunUntil([&] { return posted; }));

  // A completion that comes later: the main context keeps running meanwhile.
  bool completed = false;
  EXPECT_TRUE(MainThread::RunAsyncAndWait([&](std::function<void()> done) {
    MainThread::Post([&completed, done] {
      completed = true;
      done();
    });
  }));
  EXPECT_TRUE(completed);
}

TEST(MainThreadTest, AfterCloseWaitersReturnAndQueuedWorkIsDropped) {
  MainThread::Adopt();
  std::atomic<bool> queuedRan{false};
  std::atomic<int> waitResult{-1};
  std::thread worker([&] {
    MainThread::Post([&] { queuedRan = true; });
    // The main thread never runs its context before closing: this wait ends
    // only because of the close.
    waitResult = MainThread::RunAndWait([&] { queuedRan = true; }) ? 1 : 0;
  });
  // Close once the worker's first work is queued, and most likely its wait has
  // begun (either way the wait must end without running the work).
  while (g_main_context_pending(nullptr) == FALSE)
    std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  MainThread::Close();
  worker.join();
  EXPECT_EQ(waitResult, 0);
  EXPECT_FALSE(MainThread::IsCurrent());

  // The dropped work does not run when the context runs later, nor in a new
  // period of accepting work.
  MainThread::Adopt();
  GuiTestEnvironment::RunFor(100);
  EXPECT_FALSE(queuedRan);

  MainThread::Close();
  bool ran = false;
  EXPECT_FALSE(MainThread::RunAndWait([&] { ran = true; }));
  MainThread::Post([&] { ran = true; });
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace platform::web
