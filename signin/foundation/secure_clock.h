#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace talvo::kvl::internal {

// The library's one source of the current time.
class SecureClock {
 public:
  SecureClock() = delete;

  // Milliseconds since 1970-01-01 UTC, never less than `floor`.
  static uint64_t GetCurrentTime(uint64_t floor);

  // The local time as year-month-dayThour:minute:second.milliseconds followed
  // directly by the zone offset (+0200), from one clock reading; written to
  // `text` and returned.
  static std::string GetLocalTimestamp(std::string& text);

  // Tests move the clock instead of waiting: both answers read the pinned
  // time (milliseconds since 1970) when one is set, else the system clock,
  // plus the offset. Nothing set (the default) is the system clock.
  static void SetOffsetForTesting(int64_t milliseconds);
  static void PinForTesting(std::optional<uint64_t> milliseconds);
};

}  // namespace talvo::kvl::internal
