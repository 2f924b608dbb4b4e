#include "ui/application_shell.h"

#include "ui/view_mediator_window.h"

namespace ApplicationShell {

void setActivationPolicy(int32_t policy) {
  // A run without windows (silent, the elevated child) has none to move.
  if (ViewMediatorUIMac* window = ViewMediatorUIMac::current())
    window->setActivationPolicy(policy);
}

}  // namespace ApplicationShell
