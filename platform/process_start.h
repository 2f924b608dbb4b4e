#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace platform {

// When a running process started and whether it has already ended and only
// waits to be reaped.
struct ProcessStart {
  uint64_t ticks = 0;  // clock ticks since boot
  bool ended = false;  // a zombie
};

// From /proc/<pid>/stat. None when there is no such process.
std::optional<ProcessStart> ProcessStartOf(pid_t pid);

}  // namespace platform
