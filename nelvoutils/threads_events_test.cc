/*
 * Tests the event functions and PosixThread, alone and together. The event tests check that a
 * signal releases one wait and that time-outs follow the test time scale; the thread tests check
 * starting, joining, cancelling and forgetting a thread. BlockedWorker links the two halves: its
 * thread waits on an event without limit, so it ends only by cancellation or a signal. Plain
 * sleeps here run in real time, unlike the waits on events.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "nelvoutils/log_levels.h"
#include "nelvoutils/nelvo_events.h"
#include "nelvoutils/posix_thread.h"
#include "platform/timing.h"
#include "testbed/support/log_capture.h"

namespace {

using namespace std::chrono_literals;

class EventTest : public ::testing::Test {
 protected:
  // The scale is set before any wait and put back to 1.0 in TearDown, because it outlives the
  // fixture and would otherwise reach later tests.
  void SetUp() override {
    platform::Timing::SetScaleForTesting(0.01);
    event_ = CreateEvnt();
    ASSERT_NE(event_, nullptr);
  }
  void TearDown() override {
    EXPECT_EQ(DestroyEvent(event_), 0);
    platform::Timing::SetScaleForTesting(1.0);
  }
  Nelvo_Event_t* event_ = nullptr;
};

TEST_F(EventTest, ASignalIsConsumedByOneWaitAndRepeatedSignalsCountOnce) {
  EXPECT_EQ(WaitforEvent(event_, 0), kEventTimedOut);  // new events are unsignalled

  EXPECT_EQ(SetEvnt(event_), 0);
  EXPECT_EQ(SetEvnt(event_), 0);
  // The two signals above left a single pending one: this wait takes it, and the next finds
  // nothing.
  EXPECT_EQ(WaitforEvent(event_, 0), kEventSignalled);
  EXPECT_EQ(WaitforEvent(event_, 0), kEventTimedOut);

  // A wait that times out leaves the event unsignalled as well.
  EXPECT_EQ(WaitforEvent(event_, 50), kEventTimedOut);
  EXPECT_EQ(WaitforEvent(event_, 0), kEventTimedOut);
  SetEvnt(event_);
  EXPECT_EQ(WaitforEvent(event_, 1000), kEventSignalled);
}

TEST_F(EventTest, TimeOutsRunOnTheScaledClock) {
  // 20 nominal seconds last 200 ms at the test scale; unscaled they would pass
  // the bound, which leaves a loaded machine room to wake the waiter late.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitforEvent(event_, 20000), kEventTimedOut);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, 10000ms);

  // 0 is "now", not "never".
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitforEvent(event_, 0), kEventTimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5000ms);
}

TEST_F(EventTest, AnUnlimitedWaitEndsOnlyWithASignalAndEachSignalReleasesOneWaiter) {
  std::atomic<int> finished{0};
  std::atomic<int> results{0};
  auto waiter = [&] {
    // The sum tells good waits from bad: two signalled waits give 2, while one signalled and one
    // failed give 101.
    results += WaitforEvent(event_, -1) == kEventSignalled ? 1 : 100;
    ++finished;
  };
  std::thread first(waiter), second(waiter);
  // Gives both threads time to block. A slow start cannot fail the check below, since a thread
  // that has not begun has not finished either.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(finished.load(), 0);

  SetEvnt(event_);
  while (finished.load() < 1)
    std::this_thread::sleep_for(1ms);
  // Leaves time for a second waiter released by mistake to show up in the count.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(finished.load(), 1);

  // Sent only after the first signal was consumed, as two pending signals would count as one and
  // leave a thread, and its join, waiting for ever.
  SetEvnt(event_);
  first.join();
  second.join();
  EXPECT_EQ(results.load(), 2);
}

TEST(EventNullTest, NullEventsAreErrorsWithOneLineEach) {
  testsupport::LogCapture capture;
  EXPECT_EQ(WaitforEvent(nullptr, 10), kEventError);
  EXPECT_EQ(DestroyEvent(nullptr), -1);
  SetEvnt(nullptr);
  const auto& lines = testsupport::LogCapture::lines();
  // Stops the test on a wrong count, because the lines are indexed next.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].message, "NULL Nelvo_Event_t object passed in WaitforEvent ");
  EXPECT_EQ(lines[1].message, "NULL Nelvo_Event_t object passed in DestroyEvent ");
  EXPECT_EQ(lines[2].message, "NULL Nelvo_Event_t object passed in SetEvnt ");
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, nelvo::kLogError);
    EXPECT_EQ(line.component, "NelvoUtils");
    EXPECT_EQ(line.subComponent, "NelvoEvents");
  }
}

void Store(void* argument) {
  static_cast<std::atomic<int>*>(argument)->store(42);
}

TEST(PosixThreadTest, RunsTheFunctionAndJoinsItOnce) {
  std::atomic<int> value{0};
  PosixThread thread;
  pthread_t handle{};
  ASSERT_TRUE(thread.create(Store, &value, &handle));
  EXPECT_TRUE(pthread_equal(handle, thread.getHandle()));

  int code = -1;
  EXPECT_TRUE(thread.join(&code));
  EXPECT_EQ(code, 0);
  // Read after the join, so the thread's store has surely happened; 42 also shows that the
  // argument reached the function.
  EXPECT_EQ(value.load(), 42);
  EXPECT_EQ(thread.getHandle(), pthread_t{});

  // Set back to -1 so that a failed join which wrote a code would be noticed; the first join left
  // 0 here.
  code = -1;
  EXPECT_FALSE(thread.join(&code));  // nothing held any more
  EXPECT_EQ(code, -1);
}

TEST(PosixThreadTest, ANullFunctionStartsNothing) {
  PosixThread thread;
  pthread_t handle{};
  EXPECT_FALSE(thread.create(nullptr, nullptr, &handle));
  EXPECT_EQ(handle, pthread_t{});
  EXPECT_FALSE(thread.join());
}

// A worker blocked for ever on an event; it records that its stack unwound.
struct BlockedWorker {
  Nelvo_Event_t* event = CreateEvnt();
  std::atomic<bool> waiting{false};
  std::atomic<bool> unwound{false};
  // The thread uses this event and the flags, so it must have ended before the worker goes out of
  // scope.
  ~BlockedWorker() { DestroyEvent(event); }

  static void Run(void* raw) {
    auto* self = static_cast<BlockedWorker*>(raw);
    // The destructor runs on a normal return and also when cancellation unwinds the stack, so one
    // flag serves both endings.
    struct Mark {
      std::atomic<bool>* flag;
      ~Mark() { flag->store(true); }
    } mark{&self->unwound};
    // Raised only once `mark` exists, so a test that sees it can cancel the thread and still rely
    // on `unwound`.
    self->waiting = true;
    WaitforEvent(self->event, -1);
  }
};

TEST(PosixThreadTest, CancelFirstStillJoinsBeforeForgettingTheThread) {
  BlockedWorker worker;
  PosixThread thread;
  ASSERT_TRUE(thread.create(BlockedWorker::Run, &worker));
  while (!worker.waiting)
    std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);  // let it block inside the wait

  int code = -1;
  // The second argument asks for cancellation before joining. Without it this call would hang, as
  // nobody signals the event until later.
  EXPECT_TRUE(thread.join(&code, true));
  EXPECT_EQ(code, 0);
  // Joined, not just asked: the worker's stack is gone by now.
  EXPECT_TRUE(worker.unwound.load());
  EXPECT_EQ(thread.getHandle(), pthread_t{});

  // The cancelled wait gave the event's mutex back.
  SetEvnt(worker.event);
  EXPECT_EQ(WaitforEvent(worker.event, 0), kEventSignalled);
}

TEST(PosixThreadTest, CancellingAThreadThatHasEndedJoinsIt) {
  std::atomic<int> value{0};
  PosixThread thread;
  ASSERT_TRUE(thread.create(Store, &value));
  while (value.load() != 42)
    std::this_thread::sleep_for(1ms);
  // The value is stored just before the thread returns; the pause lets it end, so the cancellation
  // meets a finished thread that is still unjoined.
  std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(thread.join(nullptr, true));
  EXPECT_FALSE(thread.join());
}

TEST(PosixThreadTest, ResetForgetsWithoutTouchingTheThread) {
  BlockedWorker worker;
  PosixThread thread;
  pthread_t handle{};
  // The test keeps its own copy of the handle, since after the reset the object can no longer join
  // the thread.
  ASSERT_TRUE(thread.create(BlockedWorker::Run, &worker, &handle));
  thread.reset();
  EXPECT_EQ(thread.getHandle(), pthread_t{});
  EXPECT_FALSE(thread.join());

  while (!worker.waiting)
    std::this_thread::sleep_for(1ms);
  SetEvnt(worker.event);  // still running after the reset: it ends on the signal
  // Joins directly through the copy, and before `worker` is destroyed, because the thread still
  // reads its members.
  EXPECT_EQ(pthread_join(handle, nullptr), 0);
  EXPECT_TRUE(worker.unwound.load());
}

}  // namespace
