/*
 * Supplies the hosted-event wrapper's singleton access and its default methods, which only write
 * an info line to the installer log. The instance is made, replaced and deleted through
 * ManagerSingleton, under that template's lock. The logging methods are virtual, so an instance
 * set for a test can override them while callers keep using getInstance.
 */
#include "analytics/qev_wrapper.h"

#include "analytics/manager_singleton.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"

namespace {
using Instance = AnalyticsFramework::ManagerSingleton<QEVWrapper>;
}  // namespace

QEVWrapper* QEVWrapper::getInstance() {
  return &Instance::get();
}

void QEVWrapper::destroyInstance() {
  Instance::destroy();
}

void QEVWrapper::setInstanceForTesting(std::unique_ptr<QEVWrapper> instance) {
  // release() gives up ownership and replace takes it, deleting the previous instance, so pointers
  // obtained earlier become invalid. With a null `instance` the next getInstance makes a default
  // one.
  Instance::replace(instance.release());
}

bool QEVWrapper::sendServiceEvent(const std::string& eventType) {
  InstallerLog(nelvo::kLogInfo, "QEVWrapper", "sendServiceEvent(%s): not available",
               eventType.c_str());
  return false;
}

void QEVWrapper::sendConsentEvent(const std::map<std::string, std::string>&, bool acceptedBefore) {
  InstallerLog(nelvo::kLogInfo, "QEVWrapper", "sendConsentEvent(%d): not available",
               acceptedBefore);
}

void QEVWrapper::sendProxyModeEvent() {
  InstallerLog(nelvo::kLogInfo, "QEVWrapper", "sendProxyModeEvent: not available");
}

// The parameters stay unnamed and out of the message, so no credentials reach the log.
void QEVWrapper::setProxyCredentials(const std::string&, const std::string&) {
  InstallerLog(nelvo::kLogInfo, "QEVWrapper", "setProxyCredentials: not available");
}

void QEVWrapper::sendQuitEvent() {
  InstallerLog(nelvo::kLogInfo, "QEVWrapper", "sendQuitEvent: not available");
}

void QEVWrapper::sendDownloadRetryEvent(const std::string& errorName) {
  InstallerLog(nelvo::kLogInfo, "QEVWrapper", "sendDownloadRetryEvent(%s): not available",
               errorName.c_str());
}

std::string QEVWrapper::getStatusName(int32_t code) {
  InstallerLog(nelvo::kLogInfo, "QEVWrapper", "getStatusName(%d): not available", code);
  return "";
}
