#include "platform/process_start.h"

#include <sstream>
#include <string>

#include "platform/kernel_file.h"

namespace platform {

std::optional<ProcessStart> ProcessStartOf(pid_t pid) {
  if (pid <= 0)
    return std::nullopt;
  std::optional<std::string> stat = ReadFirstLine("/proc/" + std::to_string(pid) + "/stat");
  if (!stat)
    return std::nullopt;
  // The command name in parentheses may hold blanks and parentheses itself:
  // the fields that follow start after the last ')'.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos)
    return std::nullopt;
  std::istringstream fields(stat->substr(close + 1));
  std::string state;
  fields >> state;
  // Fields 4 to 21 lie between the state (3) and the start time (22).
  std::string skipped;
  for (int i = 4; i <= 21; ++i)
    fields >> skipped;
  ProcessStart start;
  if (!(fields >> start.ticks))
    return std::nullopt;
  start.ended = state == "Z" || state == "X";
  return start;
}

}  // namespace platform
