#include "platform/timing.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/machine_names.h"
#include "platform/timing_testing.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

// Unstretched: a sanitized run's stretch would change the figures checked here.
TEST(TimingTest, ScaledWaitsAndClockAgree) {
  SetUnstretchedTimingScaleForTesting(0.01);
  auto real_start = std::chrono::steady_clock::now();
  int64_t nominal_start = Timing::NowMs();
  Timing::Sleep(20000ms);  // 200 ms of real time
  auto real_elapsed = std::chrono::steady_clock::now() - real_start;
  int64_t nominal_elapsed = Timing::NowMs() - nominal_start;

  // Unscaled it would take 20 s; a loaded machine may wake the sleeper late.
  EXPECT_GE(real_elapsed, 200ms);
  EXPECT_LT(real_elapsed, 10000ms);
  EXPECT_GE(nominal_elapsed, 20000);
  EXPECT_EQ(Timing::Real(1000ms), std::chrono::nanoseconds(10ms));
  Timing::SetScaleForTesting(1.0);
  EXPECT_EQ(Timing::Real(1000ms), std::chrono::nanoseconds(1000ms));
}

TEST(TimingTest, NonPositiveScaleIsIgnored) {
  // Above 1, where no sanitized run stretches it.
  Timing::SetScaleForTesting(2.0);
  Timing::SetScaleForTesting(0);
  Timing::SetScaleForTesting(-1);
  EXPECT_EQ(Timing::Scale(), 2.0);
  Timing::SetScaleForTesting(1.0);
}

// Production's prefix is empty; a test's is a folder of its own holding tmp/.
TEST(MachineNamesTest, NamesCarryThePrefix) {
  const std::string saved = MachineWidePrefix();
  SetMachineWidePrefixForTesting("");
  EXPECT_EQ(MachineWideName("/tmp/pipe"), "/tmp/pipe");
  SetMachineWidePrefixForTesting("/tmp/t123");
  EXPECT_EQ(MachineWideName("/tmp/pipe"), "/tmp/t123/tmp/pipe");
  SetMachineWidePrefixForTesting(saved);
}

}  // namespace
}  // namespace platform
