/*
 * Builds one table of plain function pointers on the first call and returns that same table
 * afterwards; the captureless lambdas convert the concrete mediators to their interfaces.
 */
#include "ui/windowed_parts.h"

#include "ui/application_shell.h"
#include "ui/view_mediator_ui.h"
#include "ui/view_mediator_window.h"

const WindowedParts& TheWindowedParts() {
  static const WindowedParts parts{
      [] { return std::unique_ptr<IViewMediatorUIMac>(std::make_unique<ViewMediatorUIMac>()); },
      [](int argc, char** argv) {
        return std::unique_ptr<IViewMediator>(std::make_unique<ViewMediatorUI>(argc, argv));
      },
      ApplicationShell::setActivationPolicy,
  };
  return parts;
}
