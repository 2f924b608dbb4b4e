/*
 * Wraps the environment and time-of-day calls of the C library and builds a local time stamp from
 * one clock reading, so that its seconds and milliseconds belong together.
 */
#include "signin/foundation/time_utils.h"

#include <cstdio>
#include <cstdlib>

#include "platform/local_time.h"

namespace talvo::kvl::internal {

bool GetEnvironmentVariable(const std::string& name, std::string& value) {
  const char* found = std::getenv(name.c_str());
  if (found == nullptr)
    return false;
  value = found;
  return true;
}

int GetTimeOfDay(struct timeval& time) {
  return gettimeofday(&time, nullptr);
}

bool GetTimeStampText(std::string& text) {
  struct timeval now {};
  gettimeofday(&now, nullptr);
  struct tm fields {};
  platform::ToLocalTime(now.tv_sec, fields);
  char millis[8];
  // Microseconds are cut, not rounded: 89,999 gives "-089".
  std::snprintf(millis, sizeof millis, "-%.3d", static_cast<int>(now.tv_usec / 1000));
  text = platform::FormatTimeC("%Y-%m-%d %H-%M-%S", fields) + millis;
  return true;
}

}  // namespace talvo::kvl::internal
