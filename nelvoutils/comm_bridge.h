#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nelvoutils/named_lock.h"
#include "nelvoutils/posix_thread.h"

// Packet kinds of the parent/child gateway, and type 10 of the Install Helper
// pipe. The bridge itself only knows CB_PktID_Terminate, which it queues when a
// connection is lost; every other kind belongs to the protocols above it.
enum CBPacketType : int32_t {
  CB_PktID_Init = 1,
  CB_PktID_ViewMessageFromUI = 2,
  CB_PktID_ViewMessageFromSilent = 3,
  CB_PktID_Terminate = 4,
  CB_PktID_InvalidParent = 5,
  CB_PktID_WorkflowState = 6,
  CB_PktID_ProxyData = 7,
  CB_PktID_ProgressState = 8,
  CB_PktID_TvdVersion = 9,
  CB_PktID_InstallHelperMessage = 10,
  CB_PktID_LctManifestUrl = 16,
  CB_PktID_StartLct = 17,
};

// The id every sender of the system writes, and the type and id of the empty
// record `readMessage` fills when nothing is waiting.
constexpr int32_t kCBPacketNone = 0xffff;

// A frame's length field counts the payload and its terminating NUL; it never
// exceeds this, so a payload holds at most 409599 bytes of text.
constexpr uint32_t kCBMaxFrameLength = 409600;

// One framed message. On the pipe: type, id and length as 32-bit integers in
// the machine's byte order, then the payload and a NUL.
struct CBPacket {
  int32_t type = kCBPacketNone;
  int32_t id = kCBPacketNone;
  uint32_t length = 0;  // payload length + 1; set by the bridge, never trusted
  std::string payload;  // text without NUL bytes
};

// Which of the two FIFOs an end writes. The two ends of one connection pass the
// same name, one of them a "first" context (the end that is there first and
// waits: it writes base + "_OUT" and reads base + "_IN"), the other a "joining"
// one (the reverse).
enum CommBridgePipeContext : int {
  CBPipeContextFirst = 1,
  CBPipeContextFirstAlternate = 2,
  CBPipeContextJoining = 3,
  CBPipeContextJoiningAlternate = 4,
};

// Called with the registered user data after each packet (received or made by
// the bridge) is queued, on the thread that queued it. It must not block, and
// must not call initCommBridge or closeBridge.
typedef void (*CommBridgeCallback)(void* userData);

// A two-FIFO bridge between two processes of this machine. The FIFOs are
// "/tmp/" + name + "_IN" and "_OUT" (with the machine-wide prefix in front): the
// peers find them by name. A reader thread queues the peer's packets; the
// owner polls them with readMessage.
//
// Pipes are private: a FIFO the bridge makes has mode 0600, and an existing
// one is used only when it is a FIFO with one link owned by this process's
// effective user, by root, by the expected peer (setExpectedPeerUid) or by the
// user the bridge hands its own FIFOs to (setMadeFifoOwner); anything else is
// refused with -4 and left as it is. FIFOs the bridge made are removed when its
// connection ends.
class CommBridge {
 public:
  CommBridge();
  // Closes a bridge its owner left open.
  ~CommBridge();
  CommBridge(const CommBridge&) = delete;
  CommBridge& operator=(const CommBridge&) = delete;

  // The user whose existing FIFOs this bridge also accepts (the elevated child
  // names its real parent). Set it before initCommBridge.
  void setExpectedPeerUid(uid_t uid);
  // The user the FIFOs this bridge makes are handed to, right after each is
  // made (still 0600), so that a peer of that user can open them: the root
  // child makes them for its plain-user parent. The owner is changed through
  // the descriptor, and only when it is the FIFO this bridge made (same
  // device and inode); a FIFO that cannot be handed over is refused with -6.
  // Set it before initCommBridge.
  void setMadeFifoOwner(uid_t uid);

  // The period of the connect's attempts, in nominal milliseconds.
  static constexpr uint32_t kConnectAttemptMs = 500;

  // Creates and opens the pipes and starts the reader. Waiting for the peer
  // makes timeoutMs / 500 attempts 500 ms apart (a shorter wait fails at once); without waiting,
  // one. Results: 0 connected; 5 already connected (only the callback is taken over); -7 empty name
  // or context outside 1 to 4; -4 an existing pipe file refused; -6 a pipe could not be made or
  // opened, or the reader did not start; 4 the peer did not open its side in time (or closeBridge
  // ended the wait).
  int initCommBridge(int context, const std::string& pipeName, bool waitForPeer, uint32_t timeoutMs,
                     CommBridgeCallback callback, void* userData);

  // Makes both FIFOs of `pipeName` (0600) now, without opening them, so that
  // they exist before the peer learns their name; a later initCommBridge with
  // that name opens them, and they go with its connection (or closeBridge) as
  // any FIFO the bridge made. An existing file is never taken over. Results:
  // 0 made; -7 empty name; 5 already connected; -6 a FIFO could not be made
  // (none is left).
  int makePipes(const std::string& pipeName);

  // Writes one frame of packet.type, packet.id and the payload. Results: 0
  // written; -4 not connected; 2 frame too large (nothing written); 3 the
  // header did not fit into the pipe within 3000 tries 10 ms apart (the bridge
  // stays up); -1 a write error: the connection is closed and a
  // CB_PktID_Terminate packet queued.
  int sendMessage(const CBPacket& packet);

  // 0 and the oldest queued packet; 1 and the empty record when nothing is
  // queued on a connected bridge; -4 when nothing is queued and the bridge is
  // not connected. Packets queued before a connection ended stay readable.
  int readMessage(CBPacket& packet);

  // Stops the reader, closes both pipes and joins the reader thread; prompt
  // even while the peer is silent, and a pending initCommBridge stops waiting
  // for its peer. 0, or -3 when the reader thread could not be joined.
  int closeBridge();

  // Closes the open descriptors and marks the bridge not connected; the reader
  // notices and ends (closeBridge joins it). Always true.
  bool closePipes();

  bool isInitialized() const { return initialised_.load(); }

 private:
  struct MadeFifo {
    std::string path;
    dev_t device;
    ino_t inode;
  };

  static void ReaderMain(void* bridge);
  void readLoop();
  bool active() const { return running_.load() && initialised_.load(); }

  int preparePipe(const std::string& path, bool isWritePipe, int* fd);
  int openWritePipe(const std::string& path, bool waitForPeer, uint32_t timeoutMs, int* fd);
  bool acceptableFifo(int fd, const std::string& path);
  bool handOverMadeFifo(int fd, const std::string& path);
  bool connectPause();
  void abandonConnect(int readFd);
  int writeAll(const char* data, size_t count);
  void enqueue(CBPacket packet);
  void failConnection(const char* reason, bool onReader);
  void notify();
  void closePipesLocked(bool onReader);
  void removeMadeFifosLocked();
  bool joinReader(int* errorCode);

  std::string basePath_;
  std::string transferLockName_;
  NamedLock transferLock_;  // serialises initCommBridge and sendMessage
  std::mutex lifecycle_;    // serialises initCommBridge, closeBridge and the destructor
  PosixThread reader_;
  bool readerHeld_ = false;  // a reader was started and not yet joined
  std::atomic<bool> running_{false};
  std::atomic<bool> initialised_{false};
  std::optional<uid_t> expectedPeer_;
  std::optional<uid_t> madeFifoOwner_;

  // Guards everything below; a write to the pipe happens under it, so no
  // descriptor is closed while another thread uses it.
  mutable std::mutex state_;
  std::condition_variable closeRequestedChanged_;
  bool closeRequested_ = false;
  CommBridgeCallback callback_ = nullptr;
  void* userData_ = nullptr;
  int readFd_ = -1;
  int writeFd_ = -1;
  int wakeFds_[2] = {-1, -1};  // wakes the reader out of its waits
  bool readerActive_ = false;  // the reader owns readFd_ and closes it on its way out
  std::vector<MadeFifo> madeFifos_;

  std::deque<CBPacket> queue_;  // guarded by the process-wide "jbw.CB.messageQueue" lock
};
