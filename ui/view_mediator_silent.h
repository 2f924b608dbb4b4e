#pragma once

#include <string>

#include "ui/view_mediator_base.h"

// The view mediator of a process without window: the silent run and the
// elevated child. Its page messages go to the other process through the
// gateway (in the child they reach the parent's page; in a silent run the
// gateway sends nothing), and the page messages handed to it (the ones the
// parent forwards to the child) get the base body. The other slots keep the
// base's defaults: no window, no translations.
class ViewMediatorSilent : public ViewMediatorBase {
 public:
  ViewMediatorSilent() = default;
  ~ViewMediatorSilent() override;

  void sendMessageToView(const std::string& name, const std::string& data) override;
  void processMessageFromView(const std::string& name, const std::string& data) override;
};
