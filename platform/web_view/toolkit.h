#pragma once

// The window toolkit of the windowed mode. Nothing else initialises it, so a
// process without windows never opens a display.
namespace platform::web {

// Opens the display; the calling thread becomes the main thread
// (main_thread.h). False when no display can be opened.
bool InitializeToolkit();

// Runs the main loop until QuitMainLoop(); then the main thread stops
// accepting work. On the main thread.
void RunMainLoop();
// Ends RunMainLoop(). On the main thread.
void QuitMainLoop();

}  // namespace platform::web
