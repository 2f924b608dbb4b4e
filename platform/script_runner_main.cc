// The script runner: reads one script call from standard input (until the end
// of input), runs it on the engine and writes the answer records to standard
// output. The installer starts it for every call and ends it at the time limit.
#include <unistd.h>

#include <string>

#include "platform/file_io.h"
#include "platform/script_call.h"
#include "platform/script_engine.h"

int main() {
  std::string request;
  if (!platform::ReadAll(STDIN_FILENO, request))
    return 2;
  std::optional<platform::ScriptCall> call = platform::DecodeScriptCall(request);
  if (!call)
    return 2;
  platform::ScriptOutcome outcome = platform::RunScriptCall(*call, [] {
    const std::string record = platform::EncodeProgressRecord();
    platform::WriteAll(STDOUT_FILENO, record.data(), record.size());
  });
  const std::string record = platform::EncodeOutcomeRecord(outcome);
  return platform::WriteAll(STDOUT_FILENO, record.data(), record.size()) ? 0 : 1;
}
