#pragma once

#include <chrono>
#include <cstdint>

namespace platform {

// Every fixed wait of the system (time-outs, hang detection, acknowledgement
// waits, debounce, back-off) and the clock those waits are checked against go
// through here, so tests can run minutes of waiting in milliseconds.
//
// The scale is the share of real time a nominal wait takes: 1 in production;
// a test that sets 0.01 sees a one-second wait last 10 ms while the nominal
// clock advances by one second.
class Timing {
 public:
  using Nominal = std::chrono::milliseconds;

  // Sleeps for a nominal duration.
  static void Sleep(Nominal nominal);

  // The real duration of a nominal one (for condition-variable and poll waits).
  static std::chrono::nanoseconds Real(Nominal nominal);

  // The real steady-clock deadline of a wait that starts now.
  static std::chrono::steady_clock::time_point Deadline(Nominal nominal);

  // Milliseconds on a steady clock that runs at nominal speed.
  static int64_t NowMs();

  static double Scale();
  static void SetScaleForTesting(double scale);
};

}  // namespace platform
