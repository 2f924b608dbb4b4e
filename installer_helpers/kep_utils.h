#pragma once

#include <string>

// The installer framework's checks of the system's temporary folder, logged
// under "KEPUtils". Every neighbour may call them (their own target, below
// ui/, elevation/ and services/).
namespace KEPUtils {

// Whether the temporary folder can be used: a folder named by a new UUID can
// be made in it (and is removed again), or failing that, its permission bits
// are the standard ones.
bool isTmpAccessible();
// The permission bits of the temporary folder as decimal text (0755 gives
// "493"); false when they cannot be read.
bool getTmpDirectoryPermission(std::string& permission);
// The same for the temporary folder itself (a link there is not followed):
// the temporary folder (known folder 18) under the machine-wide prefix, as
// the run's temporary folders are made. Linux has no "/private" beside it.
bool getPrivateTmpDirectoryPermission(std::string& permission);
// Opens the system's process monitor (platform/system_monitor.h) as the
// console user, never as root, without waiting for it; true when it started.
bool openActivityMonitor();

// The name isTmpAccessible gives its next folder instead of a new UUID; an
// empty text returns to UUIDs. A test puts an item in the folder's place to
// make the creation fail, since nothing else stops root from making it.
void SetTmpCheckFolderNameForTesting(std::string name);

}  // namespace KEPUtils
