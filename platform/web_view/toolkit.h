#pragma once

#include <functional>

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

// From now on the signal (SIGTERM, SIGINT or SIGHUP) no longer ends the
// process: `handler` runs on the main thread, in the main loop, each time it
// arrives. Answers an id for StopWatchingSignal(), 0 when the signal cannot
// be watched. On the main thread.
unsigned WatchSignal(int signalNumber, std::function<void()> handler);
void StopWatchingSignal(unsigned id);

// The web views' shared context keeps every cookie its pages are sent, those
// of other sites included.
void AcceptAllCookies();

}  // namespace platform::web
