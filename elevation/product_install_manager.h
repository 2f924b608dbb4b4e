#pragma once

#include <cstdint>

#include "core/api/elevation.h"

// Asks the desktop application to install, launch or cancel the product over the messaging library;
// made by the application context's initialisation. Until the hand-off subsystem fills it in it
// reports that it is not available.
class ProductInstallManager : public IProductInstallManager {
 public:
  ProductInstallManager() = default;
  ~ProductInstallManager() override;

  void productPerformAction(int32_t action) override;
};
