#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace platform {

// One running process as the kernel lists it.
struct ProcessRecord {
  pid_t pid = 0;
  // The kernel's short command name (cut at 15 bytes, and changeable by the
  // process itself): a fallback only; processes are named by their executable.
  std::string shortName;
  uid_t effectiveUid = 0;
};

// Every process in /proc, in ascending process id. Processes that end while
// the table is read are left out. None when /proc cannot be listed.
std::optional<std::vector<ProcessRecord>> ReadProcessTable();

}  // namespace platform
