/*
 * Checks the throttle's decisions through both the returned answers and the logged messages, with
 * nominal seconds shortened so that whole windows pass quickly. The fixture sets the time scale,
 * records the log and offers waits measured from a start time, which keeps the delays of single
 * steps from adding up. Expected counts include the request that the state's constructor counts.
 */
#include "signin/foundation/throttling.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/timing.h"
#include "signin/foundation/testing/signin_recording_log_target.h"

namespace talvo::kvl::internal {
namespace {

// A second lasts 10 ms.
class ThrottlingTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::Timing::SetScaleForTesting(0.01); }
  void TearDown() override { platform::Timing::SetScaleForTesting(1.0); }

  // Sleeps until `seconds` (nominal) after `start`.
  static void At(int64_t startMs, int seconds) {
    const int64_t left = startMs + seconds * 1000 - platform::Timing::NowMs();
    platform::Timing::Sleep(std::chrono::milliseconds(left));
  }

  // Empty when nothing was logged, so that a missing message fails the comparison instead of
  // reading past the end.
  std::string LastMessage() const {
    const auto records = log_->Records();
    return records.empty() ? std::string() : records.back().message;
  }

  testing::ScopedLogRecording log_;
};

TEST_F(ThrottlingTest, EveryKindStartsWithTheDefaults) {
  QisThrottlingConfig* config = QisThrottlingConfig::GetInstance();
  EXPECT_EQ(config, QisThrottlingConfig::GetInstance());
  for (const ThrottlingConfig& settings :
       {config->GetDefaultSettings(), config->GetProfileSettings(),
        config->GetAccessTokenSettings(), config->GetContinueTokenSettings()}) {
    EXPECT_EQ(settings.windowSeconds, 30);
    EXPECT_EQ(settings.blockSeconds, 10);
    EXPECT_EQ(settings.thresholdCount, 10);
  }
}

TEST_F(ThrottlingTest, TenInTheWindowThenBlockedUntilWindowAndBlockAreOver) {
  const ThrottlingConfig settings = QisThrottlingConfig::GetInstance()->GetProfileSettings();
  // The window opens at an unknown moment inside the constructor; the times read before and after
  // it give the bounds for the block's end.
  const int64_t before = platform::Timing::NowMs();
  ThrottledRequestState state("profile-key", 0);  // the request at 0 s
  const int64_t start = platform::Timing::NowMs();
  for (int second = 1; second <= 9; ++second) {
    At(start, second);
    EXPECT_TRUE(state.ValidateNextRequest(settings)) << second << " s";
  }
  EXPECT_NE(LastMessage().find("Req_count: 10 and Max_Thershold: 10."), std::string::npos)
      << LastMessage();

  At(start, 12);
  EXPECT_FALSE(state.ValidateNextRequest(settings));
  std::smatch found;
  const std::string refused = LastMessage();
  ASSERT_TRUE(std::regex_match(
      refused, found,
      std::regex("ValidateNextRequest: Throttle Request: profile-key Type: 0 will blocked till: "
                 "(\\d+)\\. Current time: (\\d+)")))
      << refused;
  // The message gives nanoseconds; 30 s of window and 10 s of block put the end 40,000 ms after
  // the window's start.
  const int64_t blockEndMs = std::atoll(found[1].str().c_str()) / 1'000'000;
  EXPECT_GE(blockEndMs, before + 40'000);
  EXPECT_LE(blockEndMs, start + 40'000);

  // Refusals do not move the window.
  At(start, 20);
  EXPECT_FALSE(state.ValidateNextRequest(settings));
  EXPECT_NE(LastMessage().find("will blocked till: " + found[1].str() + "."), std::string::npos);

  // One second past the block's end a new window opens with this request as its first, so the one
  // after it logs a count of 2.
  At(start, 41);
  EXPECT_TRUE(state.ValidateNextRequest(settings));
  EXPECT_NE(LastMessage().find("blocked status removed"), std::string::npos) << LastMessage();
  EXPECT_TRUE(state.ValidateNextRequest(settings));
  EXPECT_NE(LastMessage().find("Req_count: 2 "), std::string::npos) << LastMessage();
  for (const auto& record : log_->Records()) {
    EXPECT_EQ(record.level, 30);
    EXPECT_EQ(record.subComponent, "ThrottledRequestState");
  }
}

TEST_F(ThrottlingTest, AnEndedWindowStartsAfresh) {
  const ThrottlingConfig settings;
  ThrottledRequestState state("key", 1);
  const int64_t start = platform::Timing::NowMs();
  // Just one request was counted, so the window's end at 30 s is enough and no block follows it.
  At(start, 31);
  EXPECT_TRUE(state.ValidateNextRequest(settings));
  EXPECT_NE(LastMessage().find("Type: 1 reset current state."), std::string::npos) << LastMessage();
}

TEST_F(ThrottlingTest, KeysAreThrottledApart) {
  // With a threshold of 2, construction takes one slot and the first call the other, so a second
  // call on the same state is refused.
  const ThrottlingConfig settings{30, 10, 2};
  ThrottledRequestState first("a", 2);
  ThrottledRequestState second("b", 2);
  EXPECT_TRUE(first.ValidateNextRequest(settings));
  EXPECT_FALSE(first.ValidateNextRequest(settings));
  EXPECT_TRUE(second.ValidateNextRequest(settings));
}

TEST_F(ThrottlingTest, OfSimultaneousRequestsOnlyOneTakesTheLastSlot) {
  // Construction leaves one of two slots, so exactly one of the four threads may win. The window
  // of 3600 nominal seconds, 36 real ones, is far longer than a round should take.
  const ThrottlingConfig settings{3600, 10, 2};
  for (int round = 0; round < 20; ++round) {
    ThrottledRequestState state("key", 0);
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] { accepted += state.ValidateNextRequest(settings) ? 1 : 0; });
    for (auto& thread : threads)
      thread.join();
    EXPECT_EQ(accepted.load(), 1);
  }
}

}  // namespace
}  // namespace talvo::kvl::internal
