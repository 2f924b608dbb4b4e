// A stand-in for the library's utility helper in tests:
//   kvl-process-double STDOUT STDERR [PIDFILE [BULK]]
// writes its pid to PIDFILE (when not empty), BULK bytes to standard error
// (more than a pipe holds, so a reader that waits for standard output alone
// would stall it), then STDERR to standard error and STDOUT to standard output.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3)
    return 2;
  if (argc > 3 && argv[3][0] != '\0') {
    if (FILE* file = std::fopen(argv[3], "w")) {
      std::fprintf(file, "%d\n", static_cast<int>(getpid()));
      std::fclose(file);
    }
  }
  if (argc > 4) {
    const std::string bulk(static_cast<size_t>(std::atol(argv[4])), 'e');
    std::fwrite(bulk.data(), 1, bulk.size(), stderr);
  }
  std::fputs(argv[2], stderr);
  std::fputs(argv[1], stdout);
  return 0;
}
