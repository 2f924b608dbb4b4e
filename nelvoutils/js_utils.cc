/*
 * Runs one JavaScript function through a separate runner process and turns the outcome into a
 * bool, a result string and log lines. EvaluateScriptFunction reads the current runner path and
 * time limit, hands the call to the platform layer and then maps the kind of outcome to its text;
 * failures that belong to the call itself are worded in CallFailed. The path and the limit are
 * process-wide and read anew for each evaluation, so a change reaches later calls and not one
 * already under way.
 */
#include "nelvoutils/js_utils.h"

#include <atomic>
#include <mutex>

#include "nelvoutils/log_levels.h"
#include "nelvoutils/nelvo_log.h"
#include "nelvoutils/string_utils.h"
#include "platform/script_runner.h"

namespace JSUtils {
namespace {

using Kind = platform::ScriptOutcome::Kind;
using nelvo::kLogDebug;
using nelvo::kLogError;

constexpr const char* kGroup = "JSUtils";

// Atomic because one thread may set the limit while another starts an evaluation.
std::atomic<int64_t> g_limitMs{30'000};
// Guards g_runnerPath: a std::string must not be read while another thread assigns to it.
std::mutex g_runnerMutex;
std::string g_runnerPath;

// Returns a copy made under the lock, so the caller can go on using the path after another thread
// has replaced the setting.
std::string RunnerPath() {
  std::lock_guard<std::mutex> lock(g_runnerMutex);
  return g_runnerPath.empty() ? platform::DefaultScriptRunnerPath() : g_runnerPath;
}

// The wrapper's name: the function's name and a new UUID's 32 hexadecimal digits.
std::string WrapperName(const std::string& functionName) {
  std::string uuid;
  StringUtils::GenerateUUID(uuid);
  // Braces and hyphens cannot stand in a JavaScript identifier. The remaining digits may begin
  // with a number, which an identifier cannot either, so the function's name goes in front.
  for (const char* mark : {"{", "}", "-"})
    StringUtils::ReplaceAll(uuid, mark, "");
  return functionName + uuid;
}

// Returns false in every case, so that a caller can log its own reason and return this call
// directly. Without an exception the result stays at the bare "JSFunctionCallError|"; with one,
// its text follows the bar.
bool CallFailed(const platform::ScriptOutcome& outcome, const std::string& functionName,
                std::string& result, nelvo::Logger* logger) {
  result = "JSFunctionCallError|";
  nelvo::UtilityLog(logger, kLogError, kGroup,
                    "JS Error: Failed in function execution. Either the return value is "
                    "non-string or function threw an exception.");
  if (outcome.hasException) {
    result += outcome.text;
    nelvo::UtilityLog(logger, kLogError, kGroup,
                      "JS Error: Exception: %s while executing function: %s", outcome.text.c_str(),
                      functionName.c_str());
  }
  return false;
}

}  // namespace

void SetEvaluationTimeLimit(platform::Timing::Nominal limit) {
  g_limitMs.store(limit.count());
}

platform::Timing::Nominal EvaluationTimeLimit() {
  return platform::Timing::Nominal(g_limitMs.load());
}

void SetScriptRunnerPath(std::string path) {
  std::lock_guard<std::mutex> lock(g_runnerMutex);
  g_runnerPath = std::move(path);
}

bool EvaluateScriptFunction(const std::string& script, const std::string& functionName,
                            const std::vector<std::string>& arguments, std::string& result,
                            nelvo::Logger* logger) {
  // Old contents must not pass for an answer, even where no case below sets a result.
  result.clear();
  platform::ScriptCall call{script, functionName, WrapperName(functionName), arguments};
  // Read once, so that the limit enforced and the limit named in the timeout text agree even if
  // another thread changes the setting meanwhile.
  const platform::Timing::Nominal limit = EvaluationTimeLimit();
  platform::ScriptOutcome outcome = platform::RunScriptCallInRunner(RunnerPath(), call, limit);

  switch (outcome.kind) {
    case Kind::kReturnedString:
      nelvo::UtilityLog(logger, kLogDebug, kGroup, "Executed JS Function successfully.");
      result = outcome.text;
      return true;
    case Kind::kContextNotCreated:
      result = "JSGlobalContextCreateError";
      nelvo::UtilityLog(logger, kLogError, kGroup, "Failed in JSGlobalContextCreate.");
      return false;
    case Kind::kSyntaxError:
      result = "JSSyntaxError";
      nelvo::UtilityLog(logger, kLogError, kGroup, "JS Error: Incorrect Syntax.");
      // The bar comes only together with a message, so this failure reads either "JSSyntaxError"
      // or "JSSyntaxError|" and the engine's text.
      if (outcome.hasException) {
        result += "|" + outcome.text;
        nelvo::UtilityLog(logger, kLogError, kGroup, "JS Error: Incorrect Syntax Exception: %s ",
                          outcome.text.c_str());
      }
      return false;
    case Kind::kEvaluationThrew:
      result = "JSEvaluateError|" + outcome.text;
      nelvo::UtilityLog(logger, kLogError, kGroup,
                        "JS Error: Exception: %s while evaluating the script: %s",
                        outcome.text.c_str(), script.c_str());
      return false;
    case Kind::kTimedOut:
    case Kind::kRunnerFailed: {
      // Not an engine exception, but reported like one: where the script stopped
      // decides which failure it is.
      std::string stopped =
          outcome.kind == Kind::kTimedOut
              ? "Script stopped after " + std::to_string(limit.count()) + " ms without finishing."
              : std::string("Script runner ended without an answer.");
      nelvo::UtilityLog(logger, kLogError, kGroup, "JS Error: %s", stopped.c_str());
      // An endless loop at the top level of the script never gets to the call and becomes
      // "JSEvaluateError|Script stopped after 60000 ms without finishing." with a limit of 60 s.
      // The same loop inside the function goes on to CallFailed.
      if (!outcome.reachedCall) {
        result = "JSEvaluateError|" + stopped;
        return false;
      }
      // CallFailed appends the text only when an exception is flagged, so the stop is passed to it
      // as one.
      outcome.hasException = true;
      outcome.text = stopped;
      return CallFailed(outcome, functionName, result, logger);
    }
    case Kind::kWrapperNotMade:
      nelvo::UtilityLog(logger, kLogError, kGroup,
                        "Failed in JSObjectMakeFunction.Exception: %s while creating the wrapper "
                        "function.",
                        outcome.text.c_str());
      return CallFailed(outcome, functionName, result, logger);
    case Kind::kWrapperCallThrew:
      nelvo::UtilityLog(logger, kLogError, kGroup,
                        "Failed in JSObjectCallAsFunction.Exception: %s while calling the wrapper "
                        "function.",
                        outcome.text.c_str());
      return CallFailed(outcome, functionName, result, logger);
    case Kind::kNoValue:
      nelvo::UtilityLog(logger, kLogError, kGroup, "Return value of JScript is NULL.");
      return CallFailed(outcome, functionName, result, logger);
    // A function that returns a number, such as 42, ends here: values are not converted to
    // strings.
    case Kind::kNotAString:
      nelvo::UtilityLog(logger, kLogError, kGroup,
                        "Return value of JScript is not a string or an exception occured in "
                        "JSScript passed for execution.");
      return CallFailed(outcome, functionName, result, logger);
  }
  // Reached only if the kind matches none of the cases, since each of them returns; the result is
  // then empty. Leaving out a default lets the compiler warn about an enumerator without a case.
  return false;
}

}  // namespace JSUtils
