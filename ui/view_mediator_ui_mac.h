#pragma once

#include <string>

#include "core/api/ui.h"

// The windowed mediator's operations on the application and its main window.
// Until the user-interface subsystem is built they report that they are not
// available, and there is no window.
class ViewMediatorUIMac : public IViewMediatorUIMac {
 public:
  ViewMediatorUIMac() = default;
  ~ViewMediatorUIMac() override = default;

  void loadTranslations(std::string& locale) override;
  bool runApplication() override;
  MainWindow* getMainWindow() override;
  void setCloseButtonEnabled(MainWindow* window, bool enabled) override;
  std::string getWindowDimsArgument() override;
  void bringApplicationToFront() override;
};
