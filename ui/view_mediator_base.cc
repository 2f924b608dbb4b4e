#include "ui/view_mediator_base.h"

#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"

namespace {
void NotAvailable(const char* operation) {
  InstallerLog(nelvo::kLogWarn, "ViewMediatorBase", "%s: not available", operation);
}
}  // namespace

ViewMediatorBase::~ViewMediatorBase() = default;

void ViewMediatorBase::sendMessageToView(const std::string& name, const std::string&) {
  InstallerLog(nelvo::kLogWarn, "ViewMediatorBase", "sendMessageToView(%s): not available",
               name.c_str());
}

void ViewMediatorBase::processMessageFromView(const std::string& name, const std::string&) {
  InstallerLog(nelvo::kLogWarn, "ViewMediatorBase", "processMessageFromView(%s): not available",
               name.c_str());
}

std::string ViewMediatorBase::getLocalizedString(const std::string& key) {
  InstallerLog(nelvo::kLogWarn, "ViewMediatorBase", "getLocalizedString(%s): not available",
               key.c_str());
  return key;
}

void ViewMediatorBase::showStatusScreen(int32_t) {
  NotAvailable("showStatusScreen");
}

void ViewMediatorBase::setProxyCredentials(const std::string&, const std::string&) {
  NotAvailable("setProxyCredentials");
}

void ViewMediatorBase::startSignIn() {
  NotAvailable("startSignIn");
}

void ViewMediatorBase::updateTVDProgress(int32_t) {
  NotAvailable("updateTVDProgress");
}

void ViewMediatorBase::showProxyAlert() {
  NotAvailable("showProxyAlert");
}

void ViewMediatorBase::showQuitConfirmation() {
  NotAvailable("showQuitConfirmation");
}

void ViewMediatorBase::showLCTQuitConfirm() {
  NotAvailable("showLCTQuitConfirm");
}

void ViewMediatorBase::showErrorAlert(const std::string& messageKey, int32_t, const std::string&,
                                      const std::string&, const std::string&, const std::string&,
                                      bool, const std::vector<std::string>&, const std::string&) {
  InstallerLog(nelvo::kLogWarn, "ViewMediatorBase", "showErrorAlert(%s): not available",
               messageKey.c_str());
}

void ViewMediatorBase::showConfirmationAlert(const std::string& messageKey, const std::string&,
                                             const std::string&, int32_t) {
  InstallerLog(nelvo::kLogWarn, "ViewMediatorBase", "showConfirmationAlert(%s): not available",
               messageKey.c_str());
}

void ViewMediatorBase::showIncompatibilityAlert(const std::string& messageKey, const std::string&,
                                                const std::string&, int32_t,
                                                const std::vector<std::string>&) {
  InstallerLog(nelvo::kLogWarn, "ViewMediatorBase", "showIncompatibilityAlert(%s): not available",
               messageKey.c_str());
}

void ViewMediatorBase::updateProductProgress(int32_t) {
  NotAvailable("updateProductProgress");
}

void ViewMediatorBase::updateAsyncProgress(int32_t) {
  NotAvailable("updateAsyncProgress");
}

void ViewMediatorBase::updateProductExtractProgress() {
  NotAvailable("updateProductExtractProgress");
}

void ViewMediatorBase::showLCTProgress() {
  NotAvailable("showLCTProgress");
}

void ViewMediatorBase::showLCTComplete() {
  NotAvailable("showLCTComplete");
}

void ViewMediatorBase::loadOnboarding(const std::string&) {
  NotAvailable("loadOnboarding");
}

void ViewMediatorBase::loadSurvey(const std::string&) {
  NotAvailable("loadSurvey");
}

void ViewMediatorBase::showOnboardingSpinner() {
  NotAvailable("showOnboardingSpinner");
}
