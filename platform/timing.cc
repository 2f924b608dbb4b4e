#include "platform/timing.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "platform/test_hooks.h"
#include "platform/timing_testing.h"

namespace platform {
namespace {

std::atomic<double> g_scale{1.0};
const std::chrono::steady_clock::time_point g_epoch = std::chrono::steady_clock::now();

// A sanitized build runs the same work several times slower; its test runs name
// the factor (VANDRY_TEST_SLOWDOWN, test hooks only), which stretches every
// scale below 1 a test sets, so the test's limits keep their margin over the
// work.
double Slowdown() {
  static const double factor = [] {
    const char* text = TestHookVariable("VANDRY_TEST_SLOWDOWN");
    const double value = text != nullptr ? std::strtod(text, nullptr) : 1;
    return value > 1 ? value : 1;
  }();
  return factor;
}

}  // namespace

void Timing::Sleep(Nominal nominal) {
  if (nominal.count() <= 0)
    return;
  std::this_thread::sleep_for(Real(nominal));
}

std::chrono::nanoseconds Timing::Real(Nominal nominal) {
  auto real = std::chrono::duration<double, std::nano>(nominal) * g_scale.load();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(real);
}

std::chrono::steady_clock::time_point Timing::Deadline(Nominal nominal) {
  return std::chrono::steady_clock::now() + Real(nominal);
}

int64_t Timing::NowMs() {
  auto real = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_epoch);
  return static_cast<int64_t>(real.count() / g_scale.load());
}

double Timing::Scale() {
  return g_scale.load();
}

void Timing::SetScaleForTesting(double scale) {
  if (scale > 0)
    g_scale.store(scale < 1 ? std::min(1.0, scale * Slowdown()) : scale);
}

void SetUnstretchedTimingScaleForTesting(double scale) {
  if (scale > 0)
    g_scale.store(scale);
}

}  // namespace platform
