#pragma once

#include <functional>

#include "platform/script_call.h"

namespace platform {

// Runs a script call on JavaScriptCore in this process, with a fresh global
// context that is released before returning. Only the script runner program
// calls this: the engine never runs inside the installer's own process, so a
// script that does not end can be stopped by ending its process.
// `beforeCall` runs once the script has been evaluated, before the wrapper is
// made and called.
ScriptOutcome RunScriptCall(const ScriptCall& call, const std::function<void()>& beforeCall);

}  // namespace platform
