#include "ui/view_mediator_silent.h"

ViewMediatorSilent::~ViewMediatorSilent() = default;
