#pragma once

#include <string>

#include "core/api/services.h"

// The feature flags of the installer; owned by the application context.
// Until the services subsystem fills it in its operations report that they
// are not available.
class FeaturesData : public IFeaturesData {
 public:
  FeaturesData() = default;
  ~FeaturesData() override;

  bool isLctEnabled() override;
  bool isLctErrorCode(const std::string& errorCode) override;
};
