#pragma once

#include <string>

#include "ui/view_mediator_base.h"

// The view mediator of a process without window: the silent run and the
// elevated child. Until it forwards them to the other process, its messages
// and the page messages handed to it are logged as not available.
class ViewMediatorSilent : public ViewMediatorBase {
 public:
  ViewMediatorSilent() = default;
  ~ViewMediatorSilent() override;

  void sendMessageToView(const std::string& name, const std::string& data) override;
  void processMessageFromView(const std::string& name, const std::string& data) override;
};
