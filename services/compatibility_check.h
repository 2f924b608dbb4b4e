#pragma once

#include "core/api/services.h"

// The product's compatibility check (hardware summary, catalogue script, operating-system ranges);
// owned by the application context. The core calls none of its operations yet; the services
// subsystem fills it in.
class CompatibilityCheck : public ICompatibilityCheck {
 public:
  CompatibilityCheck() = default;
  ~CompatibilityCheck() override;
};
