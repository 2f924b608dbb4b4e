#pragma once

#include <cstdint>

// The application's place in the desktop shell, for the windowed run.
namespace ApplicationShell {

// Activation policy 2: the application's windows leave the task bar and the
// pager.
inline constexpr int32_t kActivationPolicyProhibited = 2;

// Sets the application's activation policy (ViewMediatorUIMac's) and returns
// once the windows carry it (half a second at most); nothing in a process
// without a window.
void setActivationPolicy(int32_t policy);

}  // namespace ApplicationShell
