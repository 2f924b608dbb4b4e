#include "elevation/trellan_wrapper_helper.h"

#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"

// Nothing is initialised until the hand-off subsystem is built, so nothing to close.
void TrellanWrapperHelper::close() {}

void TrellanWrapperHelper::sendTrellanMessage(const std::string& name, const std::string&) {
  InstallerLog(nelvo::kLogWarn, "TrellanWrapperHelper", "sendTrellanMessage(%s): not available",
               name.c_str());
}
