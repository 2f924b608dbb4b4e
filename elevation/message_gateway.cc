#include "elevation/message_gateway.h"

#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/string_utils.h"

namespace {
void NotAvailable(const char* operation) {
  InstallerLog(nelvo::kLogWarn, "MessageGateway", "%s: not available", operation);
}
}  // namespace

MessageGateway::MessageGateway() {
  StringUtils::GenerateUUID(pipeName);
}

bool MessageGateway::InitMessageGateway(const CommandLineParser&) {
  NotAvailable("InitMessageGateway");
  return false;
}

void MessageGateway::waitForIpcThread() {
  NotAvailable("waitForIpcThread");
}

void MessageGateway::closeGateway() {}

int32_t MessageGateway::getState() {
  return 0;
}

std::string MessageGateway::getFailureTag() {
  return "";
}

int32_t MessageGateway::sendPacket(int32_t, const std::string&) {
  NotAvailable("sendPacket");
  return -4;
}

void MessageGateway::sendProxyData() {
  NotAvailable("sendProxyData");
}

void MessageGateway::sendInitMessage() {
  NotAvailable("sendInitMessage");
}

void MessageGateway::requestLctWorkflow(const std::string&) {
  NotAvailable("requestLctWorkflow");
}

void MessageGateway::sendViewMediatorMessage(const std::string&, const std::string&, bool) {
  NotAvailable("sendViewMediatorMessage");
}

void MessageGateway::setTvdVersion(const std::string&) {
  NotAvailable("setTvdVersion");
}
