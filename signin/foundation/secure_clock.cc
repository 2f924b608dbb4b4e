#include "signin/foundation/secure_clock.h"

#include <chrono>
#include <cstdio>

#include "platform/local_time.h"

namespace talvo::kvl::internal {
namespace {

int64_t WallClockMicros() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

uint64_t SecureClock::GetCurrentTime(uint64_t floor) {
  const auto now = static_cast<uint64_t>(WallClockMicros() / 1000);
  return now > floor ? now : floor;
}

std::string SecureClock::GetLocalTimestamp(std::string& text) {
  const int64_t micros = WallClockMicros();
  const auto seconds = static_cast<time_t>(micros / 1000000);
  const auto millis = static_cast<int>((micros % 1000000) / 1000);
  struct tm fields {};
  if (!platform::ToLocalTime(seconds, fields))
    return text;
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%d-%02d-%02dT%02d:%02d:%02d.%03d", fields.tm_year + 1900,
                fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec,
                millis);
  text = buffer + platform::FormatTimeC("%z", fields);
  return text;
}

}  // namespace talvo::kvl::internal
