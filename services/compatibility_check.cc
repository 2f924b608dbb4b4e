#include "services/compatibility_check.h"

#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"

CompatibilityCheck::~CompatibilityCheck() = default;

bool CompatibilityCheck::fetchHardwareSummary(bool inThread) {
  InstallerLog(nelvo::kLogWarn, "CompatibilityCheck", "fetchHardwareSummary(%d): not available",
               inThread);
  return false;
}

int32_t CompatibilityCheck::findLatestApplicableVersion(CompatibilityCheckResult&, std::string&,
                                                        EventParams&, EventParams&) {
  // As for a catalogue without versions: nothing refuses the newest one.
  InstallerLog(nelvo::kLogWarn, "CompatibilityCheck", "findLatestApplicableVersion: not available");
  return 0;
}
