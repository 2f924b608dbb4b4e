#pragma once

#include <string>

#include "platform/script_call.h"
#include "platform/timing.h"

namespace platform {

// The script runner program installed beside the executable.
std::string DefaultScriptRunnerPath();

// Runs a script call in a new process of the script runner at `runnerPath`
// (spawned and exec'd, never forked alone), waiting at most `limit` (nominal,
// through Timing) from its start. A runner that has not answered by then is
// killed and the outcome is kTimedOut; a runner that cannot be started gives
// kContextNotCreated. The runner is always reaped before this returns. Safe
// from any thread.
ScriptOutcome RunScriptCallInRunner(const std::string& runnerPath, const ScriptCall& call,
                                    Timing::Nominal limit);

}  // namespace platform
