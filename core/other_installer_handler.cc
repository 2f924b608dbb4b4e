#include "core/other_installer_handler.h"

#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"

OtherInstallerHandler::~OtherInstallerHandler() = default;

void OtherInstallerHandler::start(int32_t mode) {
  InstallerLog(nelvo::kLogWarn, "OtherInstallerHandler", "start(%d): not available", mode);
}
