// The script runner: reads one script call from standard input (until the end
// of input), runs it on the engine and writes the answer records to standard
// output. The installer starts it for every call and ends it at the time limit.
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/script_call.h"
#include "platform/script_engine.h"

namespace {

bool WriteAll(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

int main() {
  std::string request;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return 2;
    if (n == 0)
      break;
    request.append(buffer, static_cast<size_t>(n));
  }
  std::optional<platform::ScriptCall> call = platform::DecodeScriptCall(request);
  if (!call)
    return 2;
  platform::ScriptOutcome outcome =
      platform::RunScriptCall(*call, [] { WriteAll(platform::EncodeProgressRecord()); });
  return WriteAll(platform::EncodeOutcomeRecord(outcome)) ? 0 : 1;
}
