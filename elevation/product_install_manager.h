#pragma once

// Asks the desktop application to install, launch or cancel the product over the messaging library;
// made by the application context's initialisation. The core calls none of its operations yet; the
// hand-off subsystem fills it in.
class ProductInstallManager {
 public:
  ProductInstallManager() = default;
  virtual ~ProductInstallManager();
  ProductInstallManager(const ProductInstallManager&) = delete;
  ProductInstallManager& operator=(const ProductInstallManager&) = delete;
};
