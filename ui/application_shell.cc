#include "ui/application_shell.h"

#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"

namespace ApplicationShell {

void setActivationPolicy(int32_t policy) {
  InstallerLog(nelvo::kLogWarn, "ApplicationShell", "setActivationPolicy(%d): not available",
               policy);
}

}  // namespace ApplicationShell
