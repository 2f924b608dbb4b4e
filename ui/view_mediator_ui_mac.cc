/*
 * Answers the application and window operations when there is no window: a request to act is
 * logged and dropped, and a query gives null, false or zero. loadTranslations is the exception, as
 * it hands the locale on to the ViewMediatorUI object, which does the loading. current() finds the
 * instance through the application context, and no state is kept here between calls.
 */
#include "ui/view_mediator_ui_mac.h"

#include "core/api/application_context.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"
#include "ui/view_mediator_ui.h"

namespace {
constexpr const char* kClass = "ViewMediatorUI";

void NotAvailable(const char* operation) {
  InstallerLog(nelvo::kLogWarn, kClass, "%s: not available", operation);
}
}  // namespace

ViewMediatorUIMac* ViewMediatorUIMac::current() {
  IApplicationContext* context = IApplicationContext::getInstance();
  // Null both when there is no context and when the context holds another implementation of the
  // interface, so callers must test the result.
  return context ? dynamic_cast<ViewMediatorUIMac*>(context->getViewMediatorUIMac()) : nullptr;
}

void ViewMediatorUIMac::loadTranslations(std::string& locale) {
  // The context calls this right after making the mediator.
  ViewMediatorUI* mediator = ViewMediatorUI::current();
  // Without a mediator the caller's locale stays as it was; otherwise the mediator gets it by
  // reference and may replace it.
  if (mediator == nullptr) {
    InstallerLog(nelvo::kLogError, kClass, "loadTranslations(%s): no windowed mediator",
                 locale.c_str());
    return;
  }
  mediator->loadTranslations(locale);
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
  // getMainWindow gives null here, so the answer is the empty string and the warning in the log
  // names getMainWindow, not this method.
  if (getMainWindow() == nullptr)
    return "";
  return "--dims=" + std::to_string(getWindowX()) + ":" + std::to_string(getWindowY()) + ":" +
         std::to_string(getWindowWidth()) + ":" + std::to_string(getWindowHeight()) + ":" +
         (isWindowZoomed() ? "1" : "0");
}

void ViewMediatorUIMac::bringApplicationToFront() {
  NotAvailable("bringApplicationToFront");
}

void ViewMediatorUIMac::showMainView() {
  NotAvailable("showMainView");
}

void ViewMediatorUIMac::showQisView() {
  NotAvailable("showQisView");
}

void ViewMediatorUIMac::showWindow(const std::string&) {
  NotAvailable("showWindow");
}

void ViewMediatorUIMac::hideWindow() {
  NotAvailable("hideWindow");
}

void ViewMediatorUIMac::setWindowTitle(const std::string&) {
  NotAvailable("setWindowTitle");
}

void ViewMediatorUIMac::setWindowIcon(const platform::web::TileImage*) {
  NotAvailable("setWindowIcon");
}

void ViewMediatorUIMac::quitApplication() {
  NotAvailable("quitApplication");
}

void ViewMediatorUIMac::OnTopNavDragStart() {
  NotAvailable("OnTopNavDragStart");
}

void ViewMediatorUIMac::zoomWindow() {
  NotAvailable("zoomWindow");
}

// This and the four frame queries below answer without a warning, unlike getMainWindow.
bool ViewMediatorUIMac::isWindowZoomed() {
  return false;
}

int ViewMediatorUIMac::getWindowX() {
  return 0;
}

int ViewMediatorUIMac::getWindowY() {
  return 0;
}

int ViewMediatorUIMac::getWindowWidth() {
  return 0;
}

int ViewMediatorUIMac::getWindowHeight() {
  return 0;
}

void ViewMediatorUIMac::showQisType3Window() {
  NotAvailable("showQisType3Window");
}

void ViewMediatorUIMac::hideQisType3Window() {
  NotAvailable("hideQisType3Window");
}
