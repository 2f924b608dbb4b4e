#pragma once

// The product catalogue for the installer's product; owned by the application context.
// The core calls none of its operations yet; the services subsystem fills it in.
class ProductsData {
 public:
  ProductsData() = default;
  virtual ~ProductsData();
  ProductsData(const ProductsData&) = delete;
  ProductsData& operator=(const ProductsData&) = delete;
};
