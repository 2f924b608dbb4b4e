#include "ui/view_mediator_ui_mac.h"

#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"

namespace {
constexpr const char* kClass = "ViewMediatorUI";

void NotAvailable(const char* operation) {
  InstallerLog(nelvo::kLogWarn, kClass, "%s: not available", operation);
}
}  // namespace

void ViewMediatorUIMac::loadTranslations(std::string& locale) {
  InstallerLog(nelvo::kLogWarn, kClass, "loadTranslations(%s): not available", locale.c_str());
}

bool ViewMediatorUIMac::runApplication() {
  InstallerLog(nelvo::kLogError, kClass, "runApplication: not available");
  return false;
}

MainWindow* ViewMediatorUIMac::getMainWindow() {
  NotAvailable("getMainWindow");
  return nullptr;
}

void ViewMediatorUIMac::setCloseButtonEnabled(MainWindow*, bool) {
  NotAvailable("setCloseButtonEnabled");
}

std::string ViewMediatorUIMac::getWindowDimsArgument() {
  NotAvailable("getWindowDimsArgument");
  return "";
}

void ViewMediatorUIMac::bringApplicationToFront() {
  NotAvailable("bringApplicationToFront");
}
