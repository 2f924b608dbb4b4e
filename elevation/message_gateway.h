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
  MessageGateway() = default;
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
};

// The platform half of the gateway.
namespace MessageGatewayMac {

// Obtains administrator authorization and installs the privileged helper
// tool; its result is not looked at.
void blessHelperTool();

}  // namespace MessageGatewayMac
