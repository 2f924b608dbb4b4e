#pragma once

namespace platform {

// Administrator rights mean an effective uid of 0.
bool IsAdministrator();

// Test-only: a root process sees itself as a plain user, so the unprivileged
// paths run on machines where everything runs as root.
void SetPlainUserForTesting(bool plain);

}  // namespace platform
