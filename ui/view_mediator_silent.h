#pragma once

#include "ui/view_mediator_base.h"

// The view mediator of a process without window: the silent run and the
// elevated child. The core calls none of its operations yet; the
// user-interface subsystem fills it in.
class ViewMediatorSilent : public ViewMediatorBase {
 public:
  ViewMediatorSilent() = default;
  ~ViewMediatorSilent() override;
};
