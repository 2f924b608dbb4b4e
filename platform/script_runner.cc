#include "platform/script_runner.h"

#include "platform/helper_process.h"

namespace platform {
namespace {

// An answer larger than this is refused: the script's result is outside input.
constexpr size_t kMaxAnswerBytes = 64u << 20;

}  // namespace

std::string DefaultScriptRunnerPath() {
  return HelperBesideExecutable("vandry-script-runner");
}

ScriptOutcome RunScriptCallInRunner(const std::string& runnerPath, const ScriptCall& call,
                                    Timing::Nominal limit) {
  using Kind = ScriptOutcome::Kind;
  HelperRun run = RunHelperProcess(runnerPath, EncodeScriptCall(call), limit, kMaxAnswerBytes);
  ScriptOutcome stopped;
  if (run.status == HelperRun::Status::kNotStarted) {
    stopped.kind = Kind::kContextNotCreated;
    return stopped;
  }
  bool malformed = false;
  std::optional<ScriptOutcome> outcome =
      TakeScriptRecords(run.output, stopped.reachedCall, malformed);
  if (outcome)
    return *outcome;
  stopped.kind = run.status == HelperRun::Status::kTimedOut ? Kind::kTimedOut : Kind::kRunnerFailed;
  return stopped;
}

}  // namespace platform
