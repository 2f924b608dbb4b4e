#pragma once

#include <cstdint>

// Asks the desktop application to install, launch or cancel the product over the messaging library;
// made by the application context's initialisation. Only what the core calls is declared so far;
// until the hand-off subsystem fills it in it reports that it is not available.
class ProductInstallManager {
 public:
  ProductInstallManager() = default;
  virtual ~ProductInstallManager();
  ProductInstallManager(const ProductInstallManager&) = delete;
  ProductInstallManager& operator=(const ProductInstallManager&) = delete;

  // Asks the desktop application to install (0), launch (1) or cancel (2) the product.
  virtual void productPerformAction(int32_t action);
};
