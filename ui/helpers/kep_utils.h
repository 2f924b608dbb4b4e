#pragma once

#include <string>

// The installer framework's checks of the system's temporary folder, logged
// under "KEPUtils". Every neighbour may call them (their own target, below
// ui/, elevation/ and services/).
namespace KEPUtils {

// Whether the temporary folder can be used.
bool isTmpAccessible();
// The permission bits of the temporary folder as decimal text (0755 gives
// "493"); false when they cannot be read.
bool getTmpDirectoryPermission(std::string& permission);
// The same for the temporary folder itself (a link there is not followed):
// the temporary folder (known folder 18) under the machine-wide prefix, as
// the run's temporary folders are made. Linux has no "/private" beside it.
bool getPrivateTmpDirectoryPermission(std::string& permission);
// Opens the system's process monitor for the user; true when it started.
bool openActivityMonitor();

}  // namespace KEPUtils
