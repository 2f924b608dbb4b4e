#pragma once

#include "core/api/services.h"

// The product catalogue for the installer's product; owned by the application context.
// The core calls none of its operations yet; the services subsystem fills it in.
class ProductsData : public IProductsData {
 public:
  ProductsData() = default;
  ~ProductsData() override;
};
