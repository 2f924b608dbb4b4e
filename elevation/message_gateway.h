#pragma once

#include <cstdint>
#include <string>

class CommandLineParser;

// The channel between the two processes of a windowed run (the unprivileged
// parent and its elevated child), owned by the application context. Only the
// operations the context and the program entry call are declared so far;
// until the hand-off subsystem is built they report that they are not
// available.
class MessageGateway {
 public:
  MessageGateway() = default;
  virtual ~MessageGateway() = default;
  MessageGateway(const MessageGateway&) = delete;
  MessageGateway& operator=(const MessageGateway&) = delete;

  // Sets up this process's end of the channel from the parsed command line
  // (the elevated child reads its pipe name and its parent there). False when
  // the channel cannot be had.
  virtual bool InitMessageGateway(const CommandLineParser& commandLine);

  // Blocks until the reader thread has ended (the pipe to the other process
  // closed or the run ended).
  virtual void waitForIpcThread();

  // Ends the channel for the teardown: closes the pipe and joins the reader
  // thread, so that nothing it calls runs once the managers start to go.
  virtual void closeGateway();

  // 0 not connected or closed, 1 the elevated child is being started, 2
  // connected.
  virtual int32_t getState();
  // Why the channel failed ("-commBridgeIPCFailed", ...); empty until then.
  virtual std::string getFailureTag();
  // Sends one packet to the other process; 0 without sending in a single-
  // process run, -4 when the channel was never set up or stays unconnected.
  virtual int32_t sendPacket(int32_t type, const std::string& payload);
  // Sends the context's proxy credentials to the other process.
  virtual void sendProxyData();
  // Asks for a log collection carrying that error code: the child asks the
  // parent, the parent starts it.
  virtual void requestLctWorkflow(const std::string& lctErrorCode);
};

// The platform half of the gateway.
namespace MessageGatewayMac {

// Obtains administrator authorization and installs the privileged helper
// tool; its result is not looked at.
void blessHelperTool();

}  // namespace MessageGatewayMac
