#pragma once

#include <functional>
#include <mutex>
#include <thread>

namespace platform {

// SIGTERM, SIGINT and SIGHUP, the signals that ask a run to end (SIGHUP: its
// terminal went away). One the run was started to ignore (nohup, a shell's
// background job) stays ignored. A run that ends in order on them keeps them
// blocked in its threads (blocked in the main thread first, so every thread it
// starts inherits the block) and takes them with a TerminationSignalWatcher;
// any other run unblocks them in its main thread. The programs it starts get
// them unblocked (StartProcess).

// Blocks them in the calling thread.
void BlockTerminationSignals();
// Unblocks them in the calling thread; one pending is delivered at once.
void UnblockTerminationSignals();

// Whether `signal` is ignored, as the run's starter may have asked.
bool SignalIgnored(int signal);

// Takes each of them sent to the process, on a thread of its own, and hands its
// number to the handler there. The signals are to be blocked in the threads of
// the installer; a thread a library made before (one that does not block them)
// hands them over through a signal handler that only writes to a pipe.
class TerminationSignalWatcher {
 public:
  explicit TerminationSignalWatcher(std::function<void(int)> handler);
  // Stops and joins the thread; signals that arrive later stay pending.
  ~TerminationSignalWatcher();
  TerminationSignalWatcher(const TerminationSignalWatcher&) = delete;
  TerminationSignalWatcher& operator=(const TerminationSignalWatcher&) = delete;

  // False when the signals cannot be watched (nothing then takes them).
  bool watching() const { return signals_ >= 0; }
  // The handler for signals from now on; returns once a call of the former
  // one has ended.
  void setHandler(std::function<void(int)> handler);

 private:
  void run();

  int signals_ = -1;           // signalfd
  int handled_[2] = {-1, -1};  // pipe from the signal handler
  int stop_ = -1;              // eventfd
  std::mutex handlerMutex_;
  std::function<void(int)> handler_;
  std::thread thread_;
};

}  // namespace platform
