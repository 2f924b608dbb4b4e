#pragma once

#include <string>

#include "core/api/elevation.h"

// Installs the products delivered beside a pre-delivered installer through the
// maker's set-up tool; owned by the application context. Until the hand-off
// subsystem is built it reports that it is not available.
class AsyncProductInstallManager : public IAsyncProductInstallManager {
 public:
  AsyncProductInstallManager() = default;
  ~AsyncProductInstallManager() override = default;

  void setProductsFolder(const std::string& folder) override;
  int32_t parseProductsXml() override;
  bool isAsyncInstallSupported() override;
  bool installAsyncProducts() override;
  void handleDeploymentEvent(const std::string& data) override;
};
