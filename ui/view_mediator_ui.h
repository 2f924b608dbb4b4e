#pragma once

#include "ui/view_mediator_base.h"

// The view mediator of a windowed run, given the process's arguments. The core
// calls none of its operations yet; the user-interface subsystem fills it in.
class ViewMediatorUI : public ViewMediatorBase {
 public:
  ViewMediatorUI(int argc, char** argv);
  ~ViewMediatorUI() override;
};
