#include "services/compatibility_check.h"

CompatibilityCheck::~CompatibilityCheck() = default;
