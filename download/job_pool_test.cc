/*
 * Exercises the job state machine, the container that owns queued jobs, and the worker threads
 * that take jobs from it. The first tests use jobs that only count their own destruction, so state
 * changes and ownership can be checked without a worker. The two worker tests use jobs that signal
 * through promises, so the test knows when run() has been entered. Both follow one order: create
 * idle workers, queue a job, activate, wait for the signal, then destroy the pool against a time
 * bound. They stretch the timing scale beforehand and set it back to 1 at the end.
 */
#include "download/job_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "download/testing/engine_log_recorder.h"
#include "download/worker_thread.h"
#include "nelvoutils/log_levels.h"
#include "platform/timing.h"

namespace dle {
namespace {

using testing::EngineLogRecorder;

// Shared by the tests in this file, so a test must zero it before it counts. Atomic because the
// consumer threads of the many-threads test destroy jobs too.
std::atomic<int> g_destroyed{0};

// Its run() reports done without touching the state, so whatever state a test reads was set by the
// test or by the BaseJob call under test.
class CountingJob : public BaseJob {
 public:
  explicit CountingJob(int32_t id) : BaseJob(id) {}
  ~CountingJob() override { ++g_destroyed; }
  int32_t run(int32_t) override { return kJobDone; }
  bool forceTerminate() override { return true; }
  bool reset() override { return true; }
};

std::unique_ptr<BaseJob> Job(int32_t id) {
  return std::make_unique<CountingJob>(id);
}

TEST(BaseJobTest, StateTransitions) {
  struct Case {
    int32_t from;
    bool pauseOk;
    int32_t afterPause;
    bool resumeOk;
    int32_t afterResume;
    int32_t afterTerminate;
  };
  // Each row gives the start state, then the result of a pause, a resume and a stop, each made
  // from that start state. Pausing a running job only requests the pause, while pausing one whose
  // pause is already requested makes it idle. A stop turns FINISHED into STOPPED directly, since
  // nothing is left to wind down; STOPPED stays as it is.
  const Case cases[] = {
      {PAUSE_REQUESTED_STATE, true, IDLE_STATE, true, RUNNING_STATE, STOP_REQUESTED_STATE},
      {IDLE_STATE, true, IDLE_STATE, true, RUNNING_STATE, STOP_REQUESTED_STATE},
      {STOP_REQUESTED_STATE, false, STOP_REQUESTED_STATE, false, STOP_REQUESTED_STATE,
       STOP_REQUESTED_STATE},
      {STOPPED_STATE, false, STOPPED_STATE, false, STOPPED_STATE, STOPPED_STATE},
      {RUNNING_STATE, true, PAUSE_REQUESTED_STATE, true, RUNNING_STATE, STOP_REQUESTED_STATE},
      {FINISHED_STATE, false, FINISHED_STATE, false, FINISHED_STATE, STOPPED_STATE},
      {ERROR_STATE, true, IDLE_STATE, true, RUNNING_STATE, STOP_REQUESTED_STATE},
      {PAUSED_STATE, true, IDLE_STATE, true, RUNNING_STATE, STOP_REQUESTED_STATE},
  };
  for (const Case& c : cases) {
    CountingJob job(1);
    EXPECT_EQ(job.state(), IDLE_STATE);
    job.setState(c.from);
    EXPECT_EQ(job.pauseJob(), c.pauseOk) << c.from;
    EXPECT_EQ(job.state(), c.afterPause) << c.from;
    // The pause above may have moved the state, so the start state is set anew before each call.
    job.setState(c.from);
    EXPECT_EQ(job.resumeJob(), c.resumeOk) << c.from;
    EXPECT_EQ(job.state(), c.afterResume) << c.from;
    job.setState(c.from);
    EXPECT_TRUE(job.terminate());
    EXPECT_EQ(job.state(), c.afterTerminate) << c.from;
  }
  EngineLogRecorder log;
  CountingJob finished(2);
  finished.setState(FINISHED_STATE);
  finished.pauseJob();
  finished.resumeJob();
  EXPECT_TRUE(
      log.contains(nelvo::kLogInfo, "BaseJob::pauseJob: job is either stopped or getting stopped"));
  EXPECT_TRUE(log.contains(nelvo::kLogInfo,
                           "BaseJob::resumeJob : job is either stopped or getting stopped"));
}

// Pauses and resumes racing with the job finishing never turn a finished job
// back into a paused or running one.
TEST(BaseJobTest, PauseAndResumeNeverUndoAFinish) {
  // The window between reading and storing the state is tiny, so one round would seldom hit it.
  for (int round = 0; round < 50; ++round) {
    CountingJob job(1);
    job.setState(RUNNING_STATE);
    std::atomic<bool> started{false};
    std::thread client([&] {
      started = true;
      // The bound lets the client end even if the finish were undone, so that the state check
      // below fails instead of the join hanging.
      for (int i = 0; i < 10000000; ++i) {
        // From RUNNING both calls succeed and lead back to RUNNING; a refusal means the client has
        // met the finished state.
        if (!job.pauseJob() || !job.resumeJob())
          return;
      }
    });
    while (!started.load()) {
    }
    // Lands while the client is flipping the state. A pause that read RUNNING just before and
    // stored its result blindly just after would erase the finish.
    job.setState(FINISHED_STATE);
    // The state is final only once the client can no longer touch it.
    client.join();
    ASSERT_EQ(job.state(), FINISHED_STATE) << round;
  }
}

TEST(JobPoolContainerTest, QueuesKeepOrderAndOwnership) {
  g_destroyed = 0;
  {
    JobPoolContainer pool;
    ASSERT_TRUE(pool.enqueueJob(Job(1), JobPoolContainer::kDownloadQueue));
    ASSERT_TRUE(pool.enqueueJob(Job(2), JobPoolContainer::kDownloadQueue));
    // Goes ahead of job 1, so the download queue now holds 0, 1, 2.
    ASSERT_TRUE(pool.enqueueJobAtFront(Job(0), JobPoolContainer::kDownloadQueue));
    ASSERT_TRUE(pool.enqueueJob(Job(9), JobPoolContainer::kSerializationQueue));
    EXPECT_EQ(pool.queueLength(0), 3);
    EXPECT_EQ(pool.queueLength(1), 1);

    std::unique_ptr<BaseJob> job;
    // The second pop writes into a pointer that still holds job 0 and so destroys it; the reset
    // below destroys job 1, which makes two.
    for (int32_t expected : {0, 1}) {
      ASSERT_TRUE(pool.popNextJob(job, 0));
      EXPECT_EQ(job->jobId(), expected);
    }
    job.reset();
    EXPECT_EQ(g_destroyed.load(), 2);

    std::unique_ptr<BaseJob> none;
    ASSERT_TRUE(pool.popNextJob(none, 0));
    // A failed pop leaves the caller's pointer alone: it still holds job 2 afterwards.
    EXPECT_FALSE(pool.popNextJob(none, 0));  // empty
    EXPECT_EQ(none->jobId(), 2);

    // The jobs still queued belong to the container.
    ASSERT_TRUE(pool.enqueueJob(Job(3), 0));
  }
  // Jobs 0 and 1 from above, job 2 held by `none`, and jobs 9 and 3 that were still queued when
  // the container died.
  EXPECT_EQ(g_destroyed.load(), 5);

  JobPoolContainer pool;
  ASSERT_TRUE(pool.enqueueJob(Job(1), 0));
  ASSERT_TRUE(pool.enqueueJob(Job(2), 1));
  // Zeroed after queuing, so only what deleteAllJobs destroys is counted: one job from each queue.
  g_destroyed = 0;
  pool.deleteAllJobs();
  EXPECT_EQ(g_destroyed.load(), 2);
  EXPECT_EQ(pool.queueLength(0) + pool.queueLength(1), 0);
}

TEST(JobPoolContainerTest, RefusesNullJobsAndUnknownQueues) {
  EngineLogRecorder log;
  JobPoolContainer pool;
  EXPECT_FALSE(pool.enqueueJob(nullptr, 0));
  EXPECT_TRUE(
      log.contains(nelvo::kLogError, "JobPoolContainer::enqueueJob : invalid parameters. "));
  EXPECT_FALSE(pool.enqueueJobAtFront(nullptr, 1));
  EXPECT_TRUE(
      log.contains(nelvo::kLogError, "JobPoolContainer::enqueueJobAtFront : invalid parameters. "));
  // The valid queue numbers are 0 and 1, so 2 and -1 are refused, and the length of an unknown
  // queue is 0 rather than an error.
  EXPECT_FALSE(pool.enqueueJob(Job(1), 2));
  std::unique_ptr<BaseJob> job;
  EXPECT_FALSE(pool.popNextJob(job, -1));
  EXPECT_EQ(pool.queueLength(5), 0);
}

TEST(JobPoolContainerTest, ProducersAndConsumersOnManyThreads) {
  JobPoolContainer pool;
  constexpr int kPerProducer = 500;
  std::atomic<int> taken{0};
  std::vector<std::thread> threads;
  std::mutex idsMutex;
  std::set<int32_t> ids;
  for (int p = 0; p < 4; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        // Ids do not overlap between producers: producer 1 makes 500 to 999, for example, so 2000
        // distinct ids are expected in total.
        const int32_t id = p * kPerProducer + i;
        if (i % 2)
          pool.enqueueJob(Job(id), p % 2);
        else
          pool.enqueueJobAtFront(Job(id), p % 2);
      }
    });
  }
  for (int c = 0; c < 4; ++c) {
    threads.emplace_back([&, c] {
      std::unique_ptr<BaseJob> job;
      // The count covers both queues, so a consumer whose own queue is empty keeps polling until
      // the others have taken the rest.
      while (taken.load() < 4 * kPerProducer) {
        if (pool.popNextJob(job, c % 2)) {
          std::lock_guard hold(idsMutex);
          ids.insert(job->jobId());
          ++taken;
        }
      }
    });
  }
  for (std::thread& thread : threads)
    thread.join();
  // A set drops repeats, so a job handed out twice would leave fewer than 2000 ids.
  EXPECT_EQ(ids.size(), static_cast<size_t>(4 * kPerProducer));
  EXPECT_EQ(pool.queueLength(0) + pool.queueLength(1), 0);
}

class SignallingJob : public BaseJob {
 public:
  // The promise is held by reference and must outlive the pool. It can be set once only, so this
  // job must not be run twice.
  explicit SignallingJob(std::promise<void>& ran) : BaseJob(1), ran_(ran) {}
  int32_t run(int32_t) override {
    ran_.set_value();
    return kJobDone;
  }
  bool forceTerminate() override { return true; }
  bool reset() override { return true; }

 private:
  std::promise<void>& ran_;
};

// An idle worker and a worker waiting for a job poll every 100 ms; a resume and a
// stop reach them at once, and a download's workers are made without a pause
// between them. Every nominal wait is stretched a hundredfold here, so a worker
// that waited for its poll, or a 10 ms pause per worker made, would hold its
// step past the bound.
TEST(WorkerThreadTest, ResumeAndStopReachWaitingWorkersAtOnce) {
  using namespace std::chrono_literals;
  // A 100 ms poll now lasts 10 s, and a 10 ms pause for each of 12 workers would add up to 12 s;
  // both exceed the 5 s bounds.
  platform::Timing::SetScaleForTesting(100);
  JobPoolContainer container;
  std::promise<void> ran;
  {
    WorkerThreadPool pool(&container);
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(pool.create(12));  // idle, in their first polls
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    ASSERT_TRUE(container.enqueueJob(std::make_unique<SignallingJob>(ran),
                                     JobPoolContainer::kDownloadQueue));
    start = std::chrono::steady_clock::now();
    pool.activateAll();
    // The 60 s merely keep a lost wake-up from hanging the test; the bound that matters is the 5 s
    // on the next line.
    EXPECT_EQ(ran.get_future().wait_for(60s), std::future_status::ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // Now waiting for its next job.
    start = std::chrono::steady_clock::now();
    // Called here rather than left to the end of the block, so that the stop can be timed.
    pool.destroyAll();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  platform::Timing::SetScaleForTesting(1);
}

// Runs until it is released, as a download job finishing its last steps after
// a stop was asked.
class HeldJob : public BaseJob {
 public:
  // The job keeps its own shared future, while `started` is a reference and must outlive the job.
  HeldJob(std::promise<void>& started, std::shared_future<void> release)
      : BaseJob(2), started_(started), release_(std::move(release)) {}
  int32_t run(int32_t) override {
    started_.set_value();
    release_.wait();
    // Set by the job itself before run() returns, and after the stop may already have been
    // requested.
    setState(FINISHED_STATE);
    return kJobDone;
  }
  bool forceTerminate() override { return true; }
  bool reset() override { return true; }

 private:
  std::promise<void>& started_;
  std::shared_future<void> release_;
};

// A stop waits for the running job to end, looking every 10 ms: the look ends
// when the job does. Stretched a thousandfold, one look lasts 10 s, so a stop
// that slept through it would outlast the bound by far.
TEST(WorkerThreadTest, AStopEndsAsSoonAsTheRunningJobDoes) {
  using namespace std::chrono_literals;
  platform::Timing::SetScaleForTesting(1000);
  JobPoolContainer container;
  std::promise<void> started;
  std::promise<void> release;
  {
    WorkerThreadPool pool(&container);
    ASSERT_TRUE(pool.create(1));
    ASSERT_TRUE(
        container.enqueueJob(std::make_unique<HeldJob>(started, release.get_future().share()),
                             JobPoolContainer::kDownloadQueue));
    pool.activateAll();
    // Without this wait the stop could come before the job was taken, and no running job would be
    // waited for.
    ASSERT_EQ(started.get_future().wait_for(60s), std::future_status::ready);
    // Sleeps with the standard clock, which the timing scale does not stretch, so the release
    // comes about 50 ms into the stop.
    std::thread releaser([&] {
      std::this_thread::sleep_for(50ms);
      release.set_value();
    });
    const auto start = std::chrono::steady_clock::now();
    pool.destroyAll();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // A thread must be joined before its object is destroyed, or the program is terminated.
    releaser.join();
  }
  platform::Timing::SetScaleForTesting(1);
}

}  // namespace
}  // namespace dle
