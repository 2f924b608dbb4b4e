#pragma once

#include "core/api/services.h"

// The feature flags of the installer; owned by the application context.
// The core calls none of its operations yet; the services subsystem fills it in.
class FeaturesData : public IFeaturesData {
 public:
  FeaturesData() = default;
  ~FeaturesData() override;
};
