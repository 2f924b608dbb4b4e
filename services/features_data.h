#pragma once

// The feature flags of the installer; owned by the application context.
// The core calls none of its operations yet; the services subsystem fills it in.
class FeaturesData {
 public:
  FeaturesData() = default;
  virtual ~FeaturesData();
  FeaturesData(const FeaturesData&) = delete;
  FeaturesData& operator=(const FeaturesData&) = delete;
};
