// Signs files as the maker's test identity (or another test identity).
//
//   vandry-sign [--identity maker|mail|stranger|other] FILE...
//
// Each FILE gets its detached signature FILE.p7s.

#include <cstdio>
#include <cstring>
#include <exception>

#include "testbed/signing/signing.h"

// Returns 0 when every file was signed, 1 when signing throws and 2 for bad arguments. The first
// exception ends the loop, so later files are left unsigned.
int main(int argc, char** argv) {
  testbed::SigningIdentity identity = testbed::MakerIdentity();
  int first = 1;
  // The option counts only as the first argument, and argc > 2 ensures that argv[2] exists. With
  // "--identity mail a.txt", argc is 4 and signing starts at argv[3].
  if (argc > 2 && std::strcmp(argv[1], "--identity") == 0) {
    const char* name = argv[2];
    if (std::strcmp(name, "mail") == 0)
      identity = testbed::MailOnlyIdentity();
    else if (std::strcmp(name, "stranger") == 0)
      identity = testbed::StrangerIdentity();
    else if (std::strcmp(name, "other") == 0)
      identity = testbed::OtherAnchorIdentity();
    else if (std::strcmp(name, "maker") != 0) {
      std::fprintf(stderr, "vandry-sign: unknown identity %s\n", name);
      return 2;
    }
    first = 3;
  }
  // Also catches an identity given without files: argc and first are then both 3.
  if (first >= argc) {
    std::fprintf(stderr, "usage: vandry-sign [--identity maker|mail|stranger|other] FILE...\n");
    return 2;
  }
  try {
    for (int i = first; i < argc; ++i)
      testbed::SignFile(argv[i], identity);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vandry-sign: %s\n", e.what());
    return 1;
  }
  return 0;
}
