// Stands in for the desktop's opener: appends one line per call to
// $HOME/opened-addresses, "<effective uid> <argument>...".

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* home = std::getenv("HOME");
  if (!home)
    return 2;
  FILE* out = std::fopen((std::string(home) + "/opened-addresses").c_str(), "a");
  if (!out)
    return 3;
  std::fprintf(out, "%u", geteuid());
  for (int i = 1; i < argc; ++i)
    std::fprintf(out, " %s", argv[i]);
  std::fprintf(out, "\n");
  return std::fclose(out) == 0 ? 0 : 3;
}
