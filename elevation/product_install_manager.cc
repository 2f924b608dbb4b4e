#include "elevation/product_install_manager.h"

ProductInstallManager::~ProductInstallManager() = default;
