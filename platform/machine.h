#pragma once

#include <optional>
#include <string>

namespace platform {

// The machine (processor) name uname reports, such as "x86_64" or "aarch64";
// none when uname fails.
std::optional<std::string> MachineName();

// Whether this process runs translated for a processor it was not built for.
// Linux never does that; tests set it to reach the translated paths.
bool ProcessRunsTranslated();

// Test overrides. A machine name, or none for a failing uname; cleared with
// ClearMachineNameOverride.
void SetMachineNameForTesting(std::optional<std::string> name);
void ClearMachineNameOverride();
void SetProcessTranslatedForTesting(bool translated);

}  // namespace platform
