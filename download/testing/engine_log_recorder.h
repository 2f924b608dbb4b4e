#pragma once

#include "testbed/support/recording_log_target.h"

namespace dle::testing {

// Keeps every line written to the engine's log while it lives (tests only).
class EngineLogRecorder : public testsupport::RecordingLogTarget {
 public:
  EngineLogRecorder() : RecordingLogTarget("YMR") {}
};

}  // namespace dle::testing
