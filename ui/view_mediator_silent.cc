#include "ui/view_mediator_silent.h"

#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"

ViewMediatorSilent::~ViewMediatorSilent() = default;

void ViewMediatorSilent::sendMessageToView(const std::string& name, const std::string&) {
  InstallerLog(nelvo::kLogWarn, "ViewMediatorSilent", "sendMessageToView(%s): not available",
               name.c_str());
}

void ViewMediatorSilent::processMessageFromView(const std::string& name, const std::string&) {
  InstallerLog(nelvo::kLogWarn, "ViewMediatorSilent", "processMessageFromView(%s): not available",
               name.c_str());
}
