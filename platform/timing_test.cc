#include "platform/timing.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/machine_names.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(TimingTest, ScaledWaitsAndClockAgree) {
  Timing::SetScaleForTesting(0.01);
  auto real_start = std::chrono::steady_clock::now();
  int64_t nominal_start = Timing::NowMs();
  Timing::Sleep(2000ms);  // 20 ms of real time
  auto real_elapsed = std::chrono::steady_clock::now() - real_start;
  int64_t nominal_elapsed = Timing::NowMs() - nominal_start;

  EXPECT_GE(real_elapsed, 20ms);
  EXPECT_LT(real_elapsed, 1000ms);
  EXPECT_GE(nominal_elapsed, 2000);
  EXPECT_EQ(Timing::Real(1000ms), std::chrono::nanoseconds(10ms));
  Timing::SetScaleForTesting(1.0);
  EXPECT_EQ(Timing::Real(1000ms), std::chrono::nanoseconds(1000ms));
}

TEST(TimingTest, NonPositiveScaleIsIgnored) {
  Timing::SetScaleForTesting(0.5);
  Timing::SetScaleForTesting(0);
  Timing::SetScaleForTesting(-1);
  EXPECT_EQ(Timing::Scale(), 0.5);
  Timing::SetScaleForTesting(1.0);
}

TEST(MachineNamesTest, PrefixIsEmptyUntilATestSetsOne) {
  EXPECT_EQ(MachineWideName("pipe"), "pipe");
  SetMachineWidePrefixForTesting("t123-");
  EXPECT_EQ(MachineWideName("pipe"), "t123-pipe");
  SetMachineWidePrefixForTesting("");
}

}  // namespace
}  // namespace platform
