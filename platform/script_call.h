#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// One call of a global function that a script defines, made through a wrapper
// function that catches what the called function throws.
struct ScriptCall {
  std::string script;
  std::string functionName;
  std::string wrapperName;
  std::vector<std::string> arguments;
};

// How a script call ended. `text` is the returned string on success, else the
// engine's exception text when `hasException` is set.
struct ScriptOutcome {
  enum class Kind : uint8_t {
    kReturnedString = 1,
    kContextNotCreated,
    kSyntaxError,
    kEvaluationThrew,
    kWrapperNotMade,
    kWrapperCallThrew,
    kNoValue,
    kNotAString,
    kTimedOut,      // the runner was stopped at the time limit
    kRunnerFailed,  // the runner ended without an answer
  };
  Kind kind = Kind::kRunnerFailed;
  bool hasException = false;
  std::string text;
  // Whether the script was evaluated and its function was being called when the
  // runner stopped (for kTimedOut and kRunnerFailed).
  bool reachedCall = false;
};

// The byte forms exchanged with the script runner: a request is the call; an
// answer is a sequence of records, a progress record once the function is about
// to be called, then the outcome.
std::string EncodeScriptCall(const ScriptCall& call);
std::optional<ScriptCall> DecodeScriptCall(const std::string& bytes);

std::string EncodeProgressRecord();
std::string EncodeOutcomeRecord(const ScriptOutcome& outcome);

// Reads records from the front of `buffer` as they become complete, consuming
// them: sets `reachedCall` on a progress record, and returns the outcome once
// its record is complete. A malformed record sets `malformed`.
std::optional<ScriptOutcome> TakeScriptRecords(std::string& buffer, bool& reachedCall,
                                               bool& malformed);

}  // namespace platform
