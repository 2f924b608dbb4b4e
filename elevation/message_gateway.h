#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "api/elevation.h"
#include "nelvoutils/comm_bridge.h"
#include "nelvoutils/posix_thread.h"

// The channel between the two processes of a windowed run (the unprivileged
// parent and its elevated child), owned by the application context. Logs as
// "MessageGateway".
//
// `InitMessageGateway` decides once per process whether a channel is needed:
// a non-administrator parent starts the elevated child and listens; the
// administrator child joins the pipe its parent named; an administrator parent
// (a silent run) needs none and sends nothing. One IPC thread per process opens
// the pipe pair (the parent first, context 1; the child joining, context 3),
// reads, every 100 ms, all the packets that came and runs every receiver
// action (one packet a pass fell behind a child's progress); it ends when
// the peer goes, a read fails, the run's terminate flag is set or the gateway
// is closed. There is no reconnection.
//
// Packets (type, payload): 1 the parent's start XML `<init>`, 2 and 3 page
// messages `<msg>` (from the parent's page to the child's mediator, from the
// child's mediator to the parent's page), 4 and 5 the channel's end, 6 and 8
// the base64 workflow and progress records, 7 the proxy credentials
// `<proxydata>`, 9 the desktop-client version, 16 the log collector's manifest
// URL, 17 the child's request for a log collection (16 and 17 are dropped in
// the child: it acts on no URL or request of its parent's). Type 5 is reserved for a
// child that rejects its parent: this child never sends it, since it checks
// its parent through the pipes' owner instead (below).
//
// The pipes: their name is a UUID, and they lie in a folder of that name under
// the temporary folder (`pipeFolder`), which the parent makes (0700, its
// user's) with both FIFOs in it before it starts the child, so nobody else can
// make or take them first once the name is on the child's command line. A
// name that is taken already is replaced by a fresh one. The child accepts
// only a UUID-shaped --pipename= and a folder of its parent's user (or root)
// that nobody else may enter.
//
// The child's peer: it is started by the privileged helper or the privileged
// start, so its OS parent is not the installer and its command line carries no
// parent id. The parent is known by its user, the console user who asked for
// elevation: the child accepts only FIFOs of that user or root (root's only
// without a console user) and hands the FIFOs it makes to that user, 0600,
// through their descriptors.
//
// Threads: the main thread (page messages, the first `InitMessageGateway`),
// the workflow thread and the IPC thread call in. The state word and flags are
// atomics and the failure tag sits under a lock; nothing is locked while a
// packet is sent, so a receiver action that sends cannot deadlock. The proxy
// password travels in type 7 over pipes only the user and root can open, and
// is never logged.
class MessageGateway : public IMessageGateway {
 public:
  // Names the pipe of a new elevated child.
  MessageGateway();
  // Closes the gateway (closeGateway).
  ~MessageGateway() override;

  bool InitMessageGateway(const CommandLineParser& commandLine) override;
  // Returns once the IPC thread has ended (at once when none was started).
  void waitForIpcThread() override;
  // Closes the bridge (which also ends a connect still waiting for the child)
  // and joins the IPC thread; later sends return -4.
  void closeGateway() override;
  int32_t getState() override;
  std::string getFailureTag() override;
  // 0 sent; -4 in a process without a channel (an administrator parent
  // included: it writes nothing), at once when the channel was lost, or when
  // a child still joining has not opened the pipes within a nominal second;
  // the bridge's code otherwise (2 for a payload too large).
  int32_t sendPacket(int32_t type, const std::string& payload) override;
  void sendProxyData() override;
  void setTvdVersion(const std::string& version) override;
  void sendInitMessage() override;
  void requestLctWorkflow(const std::string& lctErrorCode) override;
  void sendViewMediatorMessage(const std::string& name, const std::string& data,
                               bool fromView) override;

  // The log collector's manifest URL from the application description: the
  // child also sends it to the parent; both store it in the feature data.
  void setLctManifestUrl(const std::string& url) override;

  // Runs one received packet's action; false for types 4 and 5, which end the
  // IPC loop. Public for the fuzz target.
  bool handlePacket(const CBPacket& packet);

  // The pipe an elevated child started by this gateway joins: a new upper-case
  // UUID; in the child, the --pipename= value.
  std::string pipeName;

  // The folder holding the FIFOs of the pipe `name`, and the name its bridge
  // opens (the FIFOs are "<folder>/<name>_IN" and "_OUT").
  static std::string pipeFolder(const std::string& name);
  static std::string bridgeName(const std::string& name);

 private:
  static void IpcThreadMain(void* gateway);
  void ipcThreadProc();
  bool startIpcThread();
  // The parent's pipes, made before the child starts; false with the failure
  // tag set.
  bool makePipes();
  void removePipeFolder();
  bool terminating() const;
  void setFailureTag(const std::string& tag);
  void channelLost(const std::string& tag);
  void parseInitMessage(const std::string& xml);
  void handleViewMediatorMessage(const std::string& xml, bool fromView);
  void handleProxyData(const std::string& xml);
  // True (logged) when this is the child and the packet is one only a child
  // sends: the log collector's URL and the request to collect logs.
  static bool childsOwn(const CBPacket& packet);

  std::atomic<int32_t> ipcState_{0};
  std::atomic<bool> initialised_{false};
  std::atomic<bool> launching_{false};
  std::atomic<bool> closing_{false};
  std::atomic<bool> ipcRunning_{false};  // the IPC thread was started and has not ended
  mutable std::mutex failureLock_;
  std::string lastErrorSuffix_;

  CommBridge bridge_;
  // The pipes' folder this parent made; empty when none (or once removed).
  std::mutex folderLock_;
  std::string madeFolder_;
  std::mutex threadLock_;  // serialises starting and joining the IPC thread
  PosixThread ipcThread_;
  bool threadHeld_ = false;
};

// The platform half of the gateway: starting the elevated child and blessing
// the privileged helper tool (elevation/helper_tool_communicator.h).
namespace MessageGatewayMac {

// Starts this executable as the elevated child: after the authorization
// prompt, through the privileged helper tool once blessed, else through the
// privileged-exec command. Its command line is --pipename= (the gateway's
// `pipeName`), --locale= and, when the parent had one, --test=; a pre-delivered
// layout's package-install library is handed along for the helper to copy.
// False when the prompt was refused or no road started the child.
bool elevateAndLaunchProcess(const MessageGateway& gateway);

// Obtains administrator authorization and installs the privileged helper
// tool; true when it was installed.
bool blessHelperTool();

}  // namespace MessageGatewayMac
