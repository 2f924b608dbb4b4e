#pragma once

namespace platform {

// Timing::SetScaleForTesting without a sanitized run's stretch: for a test whose
// scaled limits race only its own waits, never the system's work, the stretch
// would only lengthen the run.
void SetUnstretchedTimingScaleForTesting(double scale);

}  // namespace platform
