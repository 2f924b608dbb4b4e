#include "elevation/message_gateway.h"

#include "core/installer_log.h"
#include "nelvoutils/log_levels.h"

namespace {
void NotAvailable(const char* operation) {
  InstallerLog(nelvo::kLogWarn, "MessageGateway", "%s: not available", operation);
}
}  // namespace

bool MessageGateway::InitMessageGateway(const CommandLineParser&) {
  NotAvailable("InitMessageGateway");
  return false;
}

void MessageGateway::waitForIpcThread() {
  NotAvailable("waitForIpcThread");
}

void MessageGateway::closeGateway() {}

namespace MessageGatewayMac {

void blessHelperTool() {
  NotAvailable("blessHelperTool");
}

}  // namespace MessageGatewayMac
