#include "platform/timing.h"

#include <atomic>
#include <thread>

namespace platform {
namespace {

std::atomic<double> g_scale{1.0};
const std::chrono::steady_clock::time_point g_epoch = std::chrono::steady_clock::now();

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
    g_scale.store(scale);
}

}  // namespace platform
