#include "ui/view_mediator_ui.h"

#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"

ViewMediatorUI::ViewMediatorUI(int, char**) {}

ViewMediatorUI::~ViewMediatorUI() = default;

void ViewMediatorUI::sendMessageToView(const std::string& name, const std::string&) {
  InstallerLog(nelvo::kLogWarn, "ViewMediatorUI", "sendMessageToView(%s): not available",
               name.c_str());
}

void ViewMediatorUI::processMessageFromView(const std::string& name, const std::string&) {
  InstallerLog(nelvo::kLogWarn, "ViewMediatorUI", "processMessageFromView(%s): not available",
               name.c_str());
}
