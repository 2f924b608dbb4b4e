#pragma once

#include "core/api/services.h"

// The product's compatibility check (hardware summary, catalogue script, operating-system ranges);
// owned by the application context. Until the services subsystem fills it in its operations
// report that they are not available.
class CompatibilityCheck : public ICompatibilityCheck {
 public:
  CompatibilityCheck() = default;
  ~CompatibilityCheck() override;

  bool fetchHardwareSummary(bool inThread) override;
  int32_t findLatestApplicableVersion(CompatibilityCheckResult& result,
                                      std::string& minimumOSVersionRequired,
                                      EventParams& hostedParams,
                                      EventParams& ingestParams) override;
};
