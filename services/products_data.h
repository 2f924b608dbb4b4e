#pragma once

#include <string>

#include "core/api/services.h"

// The product catalogue for the installer's product; owned by the application
// context. Until the services subsystem fills it in its operations report that
// they are not available.
class ProductsData : public IProductsData {
 public:
  ProductsData() = default;
  ~ProductsData() override;

  std::string getSystemRequirementURL() override;
  bool fetchProductsData(const std::string& productCode, bool inThread) override;
  bool hasProductVersions() override;
  bool isTranslationModeEnabled() override;
  bool getBundleId(std::string& bundleId) override;
};
