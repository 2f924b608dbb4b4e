#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "nelvoutils/comm_bridge.h"
#include "nelvoutils/posix_thread.h"

class IApplicationContext;

// Deals with a copy of the installer started beside this one; made by the
// application context on first use and destroyed with it.
//
// The copy that holds the bootstrapper lock listens (mode 0) on a pipe bridge
// of a fixed name that every copy knows: for each copy that joins, it sends
// its active message (an "activeMsg" document: product code, page name,
// progress, seconds since this handler was made) and, when asked for focus,
// shows the page's "already running" experience and comes to the front; then
// it listens again until its listening time (the configuration's
// installerWaitTime, at most ten minutes from this handler's making) is used
// up. A copy that finds the lock held (mode 1) joins that pipe for 3 s and
// decides: the same product asks for focus and ends the run quietly
// (TERMINATE_ZEQ); another product, no listener, or a listener that goes
// away or does not answer within 3 s of the join, is installer error 81 with
// a retry. Each outcome is one "installer-running" event.
//
// Pipes belong to one user (the bridge's rules), so a copy of another user,
// or a root silent run, is not heard and the joiner reports error 81: the
// right verdict, as another installer does run.
//
// Threads: the listener and, per connection, the reader; the verdict and the
// page message are given from the reader. The destructor cancels no thread
// (one cancelled inside the bridge's queue lock would block every bridge of
// the process): it sets a stop flag, closes the bridge (which also ends a
// connect waiting for its peer) until the reader is gone, and joins the
// reader, then the listener.
class OtherInstallerHandler {
 public:
  // The pipe's name, the same in every copy: "/tmp/" + name + "_IN"/"_OUT".
  static constexpr char kPipeName[] = "{FF13E221-4279-40E1-BC6C-325B1A34EB3D}";
  // The cap of the listening time, and the joiner's wait for a listener.
  static constexpr uint64_t kMaxListeningMs = 600000;
  static constexpr uint32_t kJoinTimeoutMs = 3000;
  // Packet types of this exchange.
  static constexpr int32_t kActiveMessage = 1;
  static constexpr int32_t kFocusRequest = 2;

  explicit OtherInstallerHandler(IApplicationContext& owner);
  virtual ~OtherInstallerHandler();
  OtherInstallerHandler(const OtherInstallerHandler&) = delete;
  OtherInstallerHandler& operator=(const OtherInstallerHandler&) = delete;

  // Mode 0: this copy holds the bootstrapper lock; the listener starts
  // (nothing when the listening time is 0). Mode 1: another copy holds it;
  // the reader joins that copy's pipe. False when a thread could not start,
  // for another mode, or once the handler was started in the other mode.
  virtual bool start(int32_t mode);

  // The listening time for an installerWaitTime text (seconds): times 1000,
  // capped at 600000 ms; a negative result is 600000 too; 0 means none.
  static uint64_t ListeningTimeFor(const std::string& waitTimeSeconds);

  // The running copy's active message.
  std::string buildActiveMessage();
  // The joiner's verdict on the running copy's active message.
  void handleOtherInstallerActiveMessage(const std::string& payload);
  // The running copy's answer to a focus request.
  void handleFocusMessage();

  int32_t mode() const { return mode_.load(); }
  uint64_t listeningTime() const { return listeningMs_.load(); }

 protected:
  // For a stand-in that starts nothing (tests).
  OtherInstallerHandler() = default;

 private:
  static void ListenerMain(void* self);
  static void ReaderMain(void* self);
  void listen();
  void read();
  // Starts the reader unless one runs; joins a reader that has ended first.
  bool startIpcReaderThread();
  // Joins the reader, closing the bridge until it has ended when `stopping`.
  void joinReader(bool stopping);
  // The joiner's failure: error 81 with a retry and the "no-response" event.
  void reportFailure(const std::string& reason, const std::string& detail);
  void sendEvent(const std::string& value, std::map<std::string, std::string> params);
  int64_t elapsedMs() const;

  IApplicationContext* owner_ = nullptr;
  std::atomic<int32_t> mode_{2};
  std::atomic<uint64_t> listeningMs_{kMaxListeningMs};
  std::atomic<uint64_t> remainingMs_{kMaxListeningMs};
  // On the timing object's clock, so scaled tests see nominal seconds.
  int64_t startMs_ = 0;
  std::atomic<bool> readerRunning_{false};
  std::atomic<bool> stop_{false};
  // The last connect's result (0 connected, 4 no peer in time).
  std::atomic<int> lastConnect_{0};
  CommBridge bridge_;

  // Guards the two thread handles and their state below.
  std::mutex threads_;
  std::condition_variable readerEnded_;
  std::condition_variable stopChanged_;
  PosixThread reader_;
  bool readerHeld_ = false;
  bool readerDone_ = true;
  PosixThread listener_;
  bool listenerHeld_ = false;
};
