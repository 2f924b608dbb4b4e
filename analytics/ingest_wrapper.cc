/*
 * Stands in for event reporting that is not available: its operations write a line to the
 * installer log and otherwise do nothing. Sends return false, the sub-category is empty and
 * parameter sets stay as they were. One shared instance is held by a ManagerSingleton, and tests
 * can put their own in its place.
 */
#include "analytics/ingest_wrapper.h"

#include "analytics/manager_singleton.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"

namespace {
using Instance = AnalyticsFramework::ManagerSingleton<IngestWrapper>;
}  // namespace

// The singleton keeps ownership, so callers must not delete the pointer.
IngestWrapper* IngestWrapper::getInstance() {
  return &Instance::get();
}

void IngestWrapper::destroyInstance() {
  Instance::destroy();
}

// release() gives up the unique_ptr's ownership, so the object is not deleted when this call
// returns.
void IngestWrapper::setInstanceForTesting(std::unique_ptr<IngestWrapper> instance) {
  Instance::replace(instance.release());
}

void IngestWrapper::initialize(bool preDeliveredLayout) {
  InstallerLog(nelvo::kLogInfo, "IngestWrapper", "initialize(%d): not available",
               preDeliveredLayout);
}

// False tells the caller that nothing was sent; the log line keeps the tag and value, not the
// other arguments.
bool IngestWrapper::sendEvent(const std::string& tag, const std::string&, const std::string&,
                              const std::string&, const std::string& value, const EventParams&) {
  InstallerLog(nelvo::kLogInfo, "IngestWrapper", "sendEvent(%s, %s): not available", tag.c_str(),
               value.c_str());
  return false;
}

// Logs the tag and the error code, for example "sendErrorEvent(tag, 5): not available"; the other
// texts are dropped.
bool IngestWrapper::sendErrorEvent(const std::string& tag, const std::string&, const std::string&,
                                   int32_t errorCode, const std::string&, const std::string&,
                                   int32_t, const EventParams&) {
  InstallerLog(nelvo::kLogInfo, "IngestWrapper", "sendErrorEvent(%s, %d): not available",
               tag.c_str(), errorCode);
  return false;
}

std::string IngestWrapper::getSubCategoryForScreen() {
  InstallerLog(nelvo::kLogInfo, "IngestWrapper", "getSubCategoryForScreen: not available");
  return "";
}

// Leaves the caller's parameters untouched, including entries already in them.
void IngestWrapper::addProgressParams(EventParams&) {
  InstallerLog(nelvo::kLogInfo, "IngestWrapper", "addProgressParams: not available");
}

void IngestWrapper::addErrorParams(EventParams&) {
  InstallerLog(nelvo::kLogInfo, "IngestWrapper", "addErrorParams: not available");
}

void IngestWrapper::addPageParams(EventParams&) {
  InstallerLog(nelvo::kLogInfo, "IngestWrapper", "addPageParams: not available");
}

// The arguments are neither stored nor logged, which keeps the password out of the log.
void IngestWrapper::setProxyCredentials(const std::string&, const std::string&) {
  InstallerLog(nelvo::kLogInfo, "IngestWrapper", "setProxyCredentials: not available");
}

void IngestWrapper::sendQuitEvent() {
  InstallerLog(nelvo::kLogInfo, "IngestWrapper", "sendQuitEvent: not available");
}
