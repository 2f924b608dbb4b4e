#pragma once

#include <string>

// Installs the products delivered beside a pre-delivered installer through the
// maker's set-up tool; owned by the application context. Only what the context
// calls is declared so far; until the hand-off subsystem is built it reports
// that it is not available.
class AsyncProductInstallManager {
 public:
  AsyncProductInstallManager() = default;
  virtual ~AsyncProductInstallManager() = default;
  AsyncProductInstallManager(const AsyncProductInstallManager&) = delete;
  AsyncProductInstallManager& operator=(const AsyncProductInstallManager&) = delete;

  // Remembers the pre-delivered layout's "products" folder.
  virtual void setProductsFolder(const std::string& folder);
};
