#pragma once

#include <cstdint>
#include <string>

namespace platform {

// The calling thread's name: the whole name last given through
// SetCurrentThreadName, else the kernel's (at most 15 bytes).
std::string CurrentThreadName();

// Names the calling thread. The kernel keeps at most 15 bytes, so it gets the
// name cut there; the whole name is kept for this thread and given back by
// CurrentThreadName.
void SetCurrentThreadName(const std::string& name);

// The kernel's id of the calling thread (gettid), as log lines show it.
uint64_t CurrentThreadId();

}  // namespace platform
