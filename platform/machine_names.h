#pragma once

#include <string>
#include <string_view>

namespace platform {

// Machine-wide names (System V keys, pipe names, files under /tmp, the
// second-instance pipe) carry this prefix. It is empty in production, because
// other copies of the bootstrapper must meet the same names; tests set one so
// that they can run side by side.
std::string MachineWidePrefix();

// `name` with the prefix in front.
std::string MachineWideName(std::string_view name);

void SetMachineWidePrefixForTesting(std::string prefix);

}  // namespace platform
