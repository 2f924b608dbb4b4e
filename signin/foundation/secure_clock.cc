/*
 * Turns one reading in microseconds into either a millisecond count or a local timestamp text. The
 * reading is the pinned time or the system clock, plus an offset, and both of those settings are
 * atomics shared by the whole process.
 */
#include "signin/foundation/secure_clock.h"

#include <atomic>
#include <chrono>
#include <cstdio>

#include "platform/local_time.h"

namespace talvo::kvl::internal {
namespace {

// A pin is stored as milliseconds times 1000, so no pin can equal -1.
constexpr int64_t kNotPinned = -1;
std::atomic<int64_t> g_offsetMicros{0};
std::atomic<int64_t> g_pinnedMicros{kNotPinned};

// The one reading both answers are made from.
int64_t WallClockMicros() {
  using namespace std::chrono;
  // Loaded once, so that the test and the use below see the same pin even if another thread
  // changes it.
  const int64_t pinned = g_pinnedMicros.load();
  const int64_t now =
      pinned != kNotPinned
          ? pinned
          : duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
  return now + g_offsetMicros.load();
}

}  // namespace

uint64_t SecureClock::GetCurrentTime(uint64_t floor) {
  const auto now = static_cast<uint64_t>(WallClockMicros() / 1000);
  return now > floor ? now : floor;
}

std::string SecureClock::GetLocalTimestamp(std::string& text) {
  // Seconds and milliseconds must come from the same reading: 1700000000123456 gives 1700000000
  // and 123.
  const int64_t micros = WallClockMicros();
  const auto seconds = static_cast<time_t>(micros / 1000000);
  const auto millis = static_cast<int>((micros % 1000000) / 1000);
  struct tm fields {};
  // Without a local time the caller's text is returned as it came.
  if (!platform::ToLocalTime(seconds, fields))
    return text;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%d-%02d-%02dT%02d:%02d:%02d.%03d", fields.tm_year + 1900,
                fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec,
                millis);
  text = buffer + platform::FormatTimeC("%z", fields);
  return text;
}

void SecureClock::SetOffsetForTesting(int64_t milliseconds) {
  g_offsetMicros = milliseconds * 1000;
}

void SecureClock::PinForTesting(std::optional<uint64_t> milliseconds) {
  g_pinnedMicros = milliseconds ? static_cast<int64_t>(*milliseconds * 1000) : kNotPinned;
}

}  // namespace talvo::kvl::internal
