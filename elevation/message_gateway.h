#pragma once

#include <cstdint>
#include <string>

#include "core/api/elevation.h"

// The channel between the two processes of a windowed run (the unprivileged
// parent and its elevated child), owned by the application context. Until the
// hand-off subsystem is built its operations report that they are not
// available.
class MessageGateway : public IMessageGateway {
 public:
  // Names the pipe of a new elevated child.
  MessageGateway();
  ~MessageGateway() override = default;

  bool InitMessageGateway(const CommandLineParser& commandLine) override;
  void waitForIpcThread() override;
  void closeGateway() override;
  int32_t getState() override;
  std::string getFailureTag() override;
  int32_t sendPacket(int32_t type, const std::string& payload) override;
  void sendProxyData() override;
  void setTvdVersion(const std::string& version) override;
  void sendInitMessage() override;
  void requestLctWorkflow(const std::string& lctErrorCode) override;
  void sendViewMediatorMessage(const std::string& name, const std::string& data,
                               bool fromView) override;

  // The pipe an elevated child started by this gateway joins: a new upper-case
  // UUID.
  std::string pipeName;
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
