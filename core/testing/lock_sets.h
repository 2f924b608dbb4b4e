#pragma once

#include <string>

namespace coretest {

// Removes the System V sets of the installation locks keyed on
// `keyFolder` (the machine-wide "/tmp" of a test), so no test leaves one
// behind in the system.
void RemoveInstallationLockSets(const std::string& keyFolder);

}  // namespace coretest
