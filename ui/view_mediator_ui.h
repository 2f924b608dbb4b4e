#pragma once

#include <string>

#include "ui/view_mediator_base.h"

// The view mediator of a windowed run, given the process's arguments. Until it
// talks to its page, its messages and the page's are logged as not available.
class ViewMediatorUI : public ViewMediatorBase {
 public:
  ViewMediatorUI(int argc, char** argv);
  ~ViewMediatorUI() override;

  void sendMessageToView(const std::string& name, const std::string& data) override;
  void processMessageFromView(const std::string& name, const std::string& data) override;
};
