#pragma once

#include <cstddef>
#include <string>

#include "platform/timing.h"

namespace platform {

// What a helper program gave back.
struct HelperRun {
  enum class Status {
    kFinished,    // it closed its output
    kTimedOut,    // still running at the limit: killed
    kNotStarted,  // it could not be started
    kFailed,      // the exchange broke off, or it wrote more than allowed: killed
  };
  Status status = Status::kNotStarted;
  std::string output;  // everything it wrote, also when it was stopped
};

// Runs the program at `path` (spawned and exec'd, never forked alone) with
// `input` on its standard input and collects its standard output until it
// closes it, for at most `limit` (nominal, through Timing) from the start.
// Standard error goes to /dev/null and no other descriptor is passed on. The
// program is always ended and reaped before this returns. Safe from any thread.
HelperRun RunHelperProcess(const std::string& path, const std::string& input, Timing::Nominal limit,
                           size_t maxOutput);

// The program `name` installed beside the executable.
std::string HelperBesideExecutable(const std::string& name);

}  // namespace platform
