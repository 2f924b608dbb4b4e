#include "download/adaptive_thread_controller.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "download/dle_jobs.h"
#include "download/download_global_data.h"
#include "download/engine_log.h"
#include "download/file_download_manager.h"
#include "testbed/support/test_support.h"

namespace dle {
namespace {

class ControllerTest : public ::testing::Test {
 protected:
  // The session logs as it goes: it ends before the engine's log is closed.
  void TearDown() override {
    session_.reset();
    closeEngineLog();
  }

  // One sample a second at `kbs` KB/s.
  void Feed(AdaptiveThreadController& controller, uint64_t kbs, int count) {
    for (int i = 0; i < count; ++i) {
      now_ += 1000;
      bytes_ += kbs * 1000;
      controller.takeSampleAt(now_, bytes_);
    }
  }
  struct Step {
    int32_t command;
    bool decided;
  };
  Step Decide(AdaptiveThreadController& controller) {
    Step step{};
    step.command = controller.decide(step.decided);
    return step;
  }
  void FillWriterQueue(int jobs) {
    auto segment = std::make_unique<DownloadSegment>();
    segment_ = std::move(segment);
    for (int i = 0; i < jobs; ++i)
      session_->createAndAddSerializationJob(segment_.get(), i, 0, 1, 0, false);
  }

  std::unique_ptr<DownloadGlobalData> session_ = std::make_unique<DownloadGlobalData>();
  std::unique_ptr<DownloadSegment> segment_;
  int64_t now_ = 1000000;  // milliseconds
  uint64_t bytes_ = 0;
};

TEST_F(ControllerTest, FirstSampleIsZeroAndTheMeanFollowsTheRing) {
  AdaptiveThreadController controller(session_.get());
  Feed(controller, 500, 1);
  EXPECT_EQ(controller.meanThroughput(), 0u);
  Feed(controller, 500, 1);
  EXPECT_EQ(controller.meanThroughput(), 250u);  // (0 + 500) / 2
  Feed(controller, 500, 7);                      // the zero has left the ring
  EXPECT_EQ(controller.meanThroughput(), 500u);
  // A sample in the same millisecond counts 0.
  controller.takeSampleAt(now_, bytes_ + 1000000);
  EXPECT_EQ(controller.meanThroughput(), 437u);  // 7 x 500 / 8
}

TEST_F(ControllerTest, SteadyThroughputProbesDownThenExcitesOnADrop) {
  AdaptiveThreadController controller(session_.get());
  Feed(controller, 1000, 16);  // ring of means constant: variance 0
  ASSERT_EQ(controller.varianceOfMeans(), 0u);
  // Table of decisions at constant 1000 KB/s, then a drop.
  struct Expected {
    int32_t command;
    int32_t state;
    const char* divergence;
  };
  const Expected steady[] = {
      {kExcite, kExcite, "Positive Divergence"},  // from previous mean 0
      {kNop, kNop, "Equal Divergence"},          {kNop, kNop, "Equal Divergence"},  // stability 1
      {kDamp, kProbeDamp, "Equal Divergence"},  // stability 2: the first probe damps
      {kDamp, kDamp, "Equal Divergence"},       // the damp cost nothing: damp further
      {kDamp, kDamp, "Equal Divergence"},
  };
  int row = 0;
  for (const Expected& expected : steady) {
    const Step step = Decide(controller);
    EXPECT_TRUE(step.decided) << row;
    EXPECT_EQ(step.command, expected.command) << row;
    EXPECT_EQ(controller.state(), expected.state) << row;
    EXPECT_EQ(controller.divergence(), expected.divergence) << row;
    ++row;
  }
  Feed(controller, 800, 16);  // more than 10 % down, and steady again
  Step step = Decide(controller);
  EXPECT_TRUE(step.decided);
  EXPECT_EQ(step.command, kExcite);
  EXPECT_EQ(controller.state(), kExcite);
  EXPECT_EQ(controller.divergence(), "negative Divergence");
}

TEST_F(ControllerTest, NegativeDivergenceTable) {
  const struct {
    int32_t from;
    int32_t command;
    int32_t state;
  } rows[] = {{kDamp, kExcite, kExcite},
              {kNop, kDamp, kDamp},
              {kExcite, kDamp, kDamp},
              {kProbeExcite, kDamp, kNop},
              {kProbeDamp, kExcite, kNop}};
  for (const auto& row : rows) {
    AdaptiveThreadController controller(session_.get());
    Feed(controller, 1000, 16);
    controller.setState(kExcite);
    Decide(controller);  // previous mean 1000
    Feed(controller, 500, 16);
    controller.setState(row.from);
    const Step step = Decide(controller);
    EXPECT_TRUE(step.decided);
    EXPECT_EQ(step.command, row.command) << row.from;
    EXPECT_EQ(controller.state(), row.state) << row.from;
  }
}

TEST_F(ControllerTest, UnsteadyThroughputDecidesNothing) {
  AdaptiveThreadController controller(session_.get());
  Feed(controller, 100, 12);
  Feed(controller, 5000, 4);  // the average is still climbing
  ASSERT_GT(controller.varianceOfMeans(), 0u);
  const Step step = Decide(controller);
  EXPECT_FALSE(step.decided);
  EXPECT_EQ(step.command, kNop);
  EXPECT_EQ(controller.state(), kExcite);
}

TEST_F(ControllerTest, AWriterBacklogAlwaysDamps) {
  AdaptiveThreadController controller(session_.get());
  Feed(controller, 100, 12);
  Feed(controller, 5000, 4);  // the average is still climbing
  FillWriterQueue(AdaptiveThreadController::kWriterBacklogLimit);
  EXPECT_FALSE(Decide(controller).decided);  // 500 waiting is still keeping up
  FillWriterQueue(1);
  const Step step = Decide(controller);
  EXPECT_TRUE(step.decided);
  EXPECT_EQ(step.command, kDamp);
  EXPECT_EQ(controller.state(), kDamp);
  session_->deleteAllJobs();
}

TEST_F(ControllerTest, ControllerStepKeepsTheWorkerCountWithinItsBounds) {
  FileDownloadManager manager;
  DownloadGlobalData& session = manager.session();
  session.preferences().threadCount = 1;
  ASSERT_TRUE(manager.workers().create(1));
  manager.workers().activateAll();
  // DAMP with one active worker: the count stays and the controller says NOP.
  DownloadSegment segment;
  for (int i = 0; i <= AdaptiveThreadController::kWriterBacklogLimit; ++i)
    session.createAndAddSerializationJob(&segment, i, 0, 1, 0, false);
  AdaptiveThreadController controller(&session);
  for (int i = 0; i < 5; ++i)
    manager.runController(controller);
  EXPECT_EQ(manager.workers().activeCount(), 1);
  EXPECT_EQ(controller.state(), kNop);
  session.deleteAllJobs();

  // EXCITE with every created worker active: NOP as well.
  AdaptiveThreadController second(&session);
  second.setState(kExcite);
  for (int i = 0; i < 16; ++i)
    second.takeSampleAt((2000 + i) * 1000, static_cast<uint64_t>(i) * 1000000);
  for (int i = 0; i < 5; ++i)
    manager.runController(second);
  EXPECT_EQ(manager.workers().activeCount(), 1);
  manager.workers().destroyAll();
}

// The controller in a closed loop with a model link, stepped as the download
// thread steps it in its faster mode (three steps a second, a tick of 10 ms)
// under the step's own gate and bounds. Samples a third of a second apart must
// measure the link: timed on whole seconds, two of three read 0 and the
// controller never decided.
TEST_F(ControllerTest, FollowsTheLinkAtThreeStepsASecond) {
  struct Link {
    const char* name;
    double (*bytesPerSecond)(int connections);
    int settledBy;        // seconds
    int lowest, highest;  // where the count stays from then on
  };
  const Link links[] = {
      // 10 MB/s per connection, no shared cap: every worker pays.
      {"capped per connection", [](int n) { return n * 10e6; }, 10, 11, 16},
      // 40 MB/s shared by all: four workers fill it, more cost nothing.
      {"capped in total", [](int n) { return std::min(n * 10e6, 40e6); }, 20, 3, 6},
      // Each request waits a round trip, and past six connections the server
      // slows them all: the best count is six.
      {"latency-bound, contended",
       [](int n) { return std::min(n * 9e6, 54e6) * (n > 6 ? 1.0 - 0.06 * (n - 6) : 1.0); }, 15, 5,
       7},
  };
  for (const Link& link : links) {
    SCOPED_TRACE(link.name);
    AdaptiveThreadController controller(session_.get());
    const uint64_t workers = 16;
    int32_t active = 8;  // half of those made
    double bytes = 0;
    uint64_t steps = 0;
    int decisions = 0;
    std::string path = "8";  // the count after each change, with its second
    // 60 s of the download thread's ticks.
    for (int tick = 1; tick <= 6000; ++tick) {
      if (tick > link.settledBy * 100) {
        ASSERT_GE(active, link.lowest) << path;
        ASSERT_LE(active, link.highest) << path;
      }
      bytes += link.bytesPerSecond(active) / 100;
      if (tick % 100 != 33 && tick % 100 != 66 && tick % 100 != 99)
        continue;
      controller.takeSampleAt(now_ + tick * 10, static_cast<uint64_t>(bytes));
      if (!AdaptiveThreadController::stepDecides(++steps, active))
        continue;
      bool decided = false;
      const int32_t command = controller.decide(decided);
      if (!decided)
        continue;
      steps = 0;
      ++decisions;
      const int32_t next = controller.apply(command, active, workers);
      if (next != active) {
        path += ' ' + std::to_string(next) + '@' + std::to_string(tick / 100);
      }
      active = next;
    }
    // At most one decision every five steps: 1.7 s apart at best.
    EXPECT_GE(decisions, 15) << path;
  }
}

}  // namespace
}  // namespace dle
