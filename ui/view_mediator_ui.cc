#include "ui/view_mediator_ui.h"

ViewMediatorUI::ViewMediatorUI(int, char**) {}

ViewMediatorUI::~ViewMediatorUI() = default;
