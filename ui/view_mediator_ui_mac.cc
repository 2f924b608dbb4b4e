#include "ui/view_mediator_ui_mac.h"

#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"

namespace ViewMediatorUIMac {

void loadTranslations(std::string& locale) {
  InstallerLog(nelvo::kLogWarn, "ViewMediatorUI", "loadTranslations(%s): not available",
               locale.c_str());
}

bool runApplication() {
  InstallerLog(nelvo::kLogError, "ViewMediatorUI", "runApplication: not available");
  return false;
}

}  // namespace ViewMediatorUIMac
