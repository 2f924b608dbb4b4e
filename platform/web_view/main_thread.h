#pragma once

#include <functional>

namespace platform::web {

// The window's main thread: the thread that runs GLib's default main context,
// where every window and web-view call must happen. Work handed over from other
// threads runs there in the order it was handed over.
//
// Work is accepted from Adopt() until Close(). Close() is called when the main
// loop has ended: work still queued is then dropped and threads waiting for
// their work return false, so a worker never waits for a main thread that is
// joining it.
class MainThread {
 public:
  // The calling thread becomes the main thread, and work is accepted.
  static void Adopt();
  // No more work runs; waiters return false. On the main thread.
  static void Close();
  static bool IsCurrent();

  // Runs `work` on the main thread and waits until it has run: at once when
  // called there. False (without running it) when no main thread accepts work.
  static bool RunAndWait(const std::function<void()>& work);
  // Runs `start` on the main thread and waits until it calls the completion it
  // is given (on the main thread). A caller on the main thread keeps running
  // the main context meanwhile. False when the main thread stopped accepting
  // work before the completion came.
  static bool RunAsyncAndWait(const std::function<void(std::function<void()> done)>& start);
  // Queues `work` for the main thread and returns; dropped when no main thread
  // accepts work, or when it stops before the work ran.
  static void Post(std::function<void()> work);
};

}  // namespace platform::web
