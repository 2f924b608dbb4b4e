#pragma once

namespace platform {

// The scale factor of the main screen: GDK's scale factor of the primary
// monitor (else the first). GDK is not linked in: it is asked only when the
// process has loaded it and opened a display (only the windowed mode does), so
// without a display the answer is 1. The query runs on the main thread and its
// answer is kept for the life of the process; other threads get the kept
// answer, or 1 while there is none yet. Safe from any thread.
float ScreenScaleFactor();

}  // namespace platform
