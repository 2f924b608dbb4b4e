#pragma once

#include <string>

#include "platform/script_call.h"
#include "platform/timing.h"

namespace platform {

// The script runner program installed beside the executable.
std::string DefaultScriptRunnerPath();

// Runs a script call in a new process of the script runner at `runnerPath`,
// waiting at most `limit` (nominal, through Timing) from its start. A runner
// still busy then is killed and the outcome is kTimedOut; a runner that cannot
// be started gives kContextNotCreated. Safe from any thread.
ScriptOutcome RunScriptCallInRunner(const std::string& runnerPath, const ScriptCall& call,
                                    Timing::Nominal limit);

}  // namespace platform
