#pragma once

#include <cstdint>
#include <string>

// The name of a failing component in service queries and error events: 1
// "qfx", 2 "vdnm", 3 "kep", anything else "invalid". Its own target below the
// neighbours, so the sign-in wrappers name their errors without linking ui/.
std::string getComponentName(int32_t componentId);
