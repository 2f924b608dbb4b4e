#include "analytics/qev_wrapper.h"

#include "analytics/manager_singleton.h"
#include "core/installer_log.h"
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
  Instance::replace(instance.release());
}

bool QEVWrapper::sendServiceEvent(const std::string& eventType) {
  InstallerLog(nelvo::kLogInfo, "QEVWrapper", "sendServiceEvent(%s): not available",
               eventType.c_str());
  return false;
}
