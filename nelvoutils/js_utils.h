#pragma once

#include <string>
#include <vector>

#include "nelvoutils/logger.h"
#include "platform/timing.h"

namespace JSUtils {

// Runs `script` (UTF-8) in a fresh engine, calls the global function
// `functionName` it defines with `arguments` as strings, in order, and gives
// back the function's string result. On failure `result` names what failed:
// "JSGlobalContextCreateError", "JSSyntaxError" (optionally "|" and the
// engine's message), "JSEvaluateError|<exception>", "JSFunctionCallError|"
// (optionally followed by the exception). A throw inside the function reads as
// a non-string result. The script comes from outside: it runs in a separate
// runner process that is stopped once the evaluation time limit has passed.
// Safe from any thread; nothing survives between calls.
bool EvaluateScriptFunction(const std::string& script, const std::string& functionName,
                            const std::vector<std::string>& arguments, std::string& result,
                            nelvo::Logger* logger = nullptr);

// How long one evaluation may take, from the runner's start to its answer
// (nominal time, so tests scale it through platform::Timing). 30 s by default.
void SetEvaluationTimeLimit(platform::Timing::Nominal limit);
platform::Timing::Nominal EvaluationTimeLimit();

// The script runner program; empty (the default) means the one installed
// beside the executable.
void SetScriptRunnerPath(std::string path);

}  // namespace JSUtils
