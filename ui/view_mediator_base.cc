#include "ui/view_mediator_base.h"

ViewMediatorBase::~ViewMediatorBase() = default;
