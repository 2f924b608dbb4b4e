#include "services/products_data.h"

ProductsData::~ProductsData() = default;
