#pragma once

#include <optional>
#include <string>

namespace platform {

// The machine's lasting identifier: the first line of ROOT/etc/machine-id, so
// every process on the machine (a user's and root's alike) reads the same one.
// None when it is missing or empty.
std::optional<std::string> MachineSerial();

// The machine's name as people see it: PRETTY_HOSTNAME of ROOT/etc/machine-info,
// else the host name. None when neither is set.
std::optional<std::string> HostDisplayName();

}  // namespace platform
