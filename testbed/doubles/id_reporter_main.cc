// Writes who it runs as to a file, then exits.
//
//   vandry-id-reporter REPORT [EXIT-CODE]
//
// REPORT gets "uid R E S", "gid R E S", "groups G...", then every
// environment entry on its own line after "env"; "fds" lists the open
// descriptors it inherited.

#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

extern char** environ;

int main(int argc, char** argv) {
  if (argc < 2)
    return 2;
  FILE* out = std::fopen(argv[1], "w");
  if (!out)
    return 3;
  uid_t ruid, euid, suid;
  gid_t rgid, egid, sgid;
  getresuid(&ruid, &euid, &suid);
  getresgid(&rgid, &egid, &sgid);
  std::fprintf(out, "uid %u %u %u\ngid %u %u %u\ngroups", ruid, euid, suid, rgid, egid, sgid);
  std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
  getgroups(static_cast<int>(groups.size()), groups.data());
  for (gid_t group : groups)
    std::fprintf(out, " %u", group);
  std::fprintf(out, "\nfds");
  for (int fd = 0; fd < 64; ++fd) {
    if (fd != fileno(out) && fcntl(fd, F_GETFD) >= 0)
      std::fprintf(out, " %d", fd);
  }
  std::fprintf(out, "\nenv\n");
  for (char** entry = environ; *entry; ++entry)
    std::fprintf(out, "%s\n", *entry);
  if (std::fclose(out) != 0)
    return 3;
  return argc > 2 ? std::atoi(argv[2]) : 0;
}
