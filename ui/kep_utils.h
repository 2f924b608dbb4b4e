#pragma once

#include <string>

// The installer framework's checks of the system's temporary folder. Until the
// user-interface subsystem fills them in they report that they are not
// available: the folder counts as usable and its permissions as unreadable.
namespace KEPUtils {

// Whether the temporary folder can be used.
bool isTmpAccessible();
// The permission bits of /tmp and of /private/tmp as decimal text; false when
// they cannot be read.
bool getTmpDirectoryPermission(std::string& permission);
bool getPrivateTmpDirectoryPermission(std::string& permission);

}  // namespace KEPUtils
