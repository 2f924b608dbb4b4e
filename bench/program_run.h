#pragma once
// The benchmark programs' tests run them as a user would, through a shell,
// and judge their printed table and exit status.

#include <cstdio>
#include <string>

namespace bench {

struct ProgramRun {
  int status = -1;
  std::string output;
};

// Runs `program arguments` with standard error folded into the output.
inline ProgramRun RunProgram(const std::string& program, const std::string& arguments) {
  ProgramRun run;
  FILE* pipe = popen((program + " " + arguments + " 2>&1").c_str(), "r");
  if (!pipe)
    return run;
  char buffer[4096];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
    run.output.append(buffer, got);
  run.status = pclose(pipe);
  return run;
}

}  // namespace bench
