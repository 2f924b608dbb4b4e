#include "services/tvd_application.h"

#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"

int32_t TvdApplication::parseApplicationInfoXML(const std::string& path) {
  InstallerLog(nelvo::kLogWarn, "TvdApplication", "parseApplicationInfoXML(%s): not available",
               path.c_str());
  return 1;
}

bool TvdApplication::parseApplicationInfoXMLFromPath(const std::string& path) {
  InstallerLog(nelvo::kLogWarn, "TvdApplication",
               "parseApplicationInfoXMLFromPath(%s): not available", path.c_str());
  return false;
}
