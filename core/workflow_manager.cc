#include "core/workflow_manager.h"

#include <chrono>

#include "core/installer_log.h"
#include "nelvoutils/log_levels.h"
#include "platform/timing.h"

namespace {
constexpr const char* kClass = "WorkflowManager";
constexpr std::chrono::milliseconds kStepPeriod{50};
}  // namespace

WorkflowManager::WorkflowManager(const std::atomic<bool>& terminate) : terminate_(terminate) {}

WorkflowManager::~WorkflowManager() {
  if (workflowThreadRunning_)
    workflowThread_.join();
}

bool WorkflowManager::StartWorkflow() {
  if (workflowThreadRunning_) {
    InstallerLog(nelvo::kLogWarn, kClass, "StartWorkflow: thread (%lu) is already running",
                 static_cast<unsigned long>(workflowThread_.getHandle()));
    return true;
  }
  if (!workflowThread_.create(&WorkflowManager::workflowThreadProc, this)) {
    InstallerLog(nelvo::kLogWarn, kClass, "failed to create a new worker thread.");
    return false;
  }
  workflowThreadRunning_ = true;
  return true;
}

int32_t WorkflowManager::waitForWorkflowThread() {
  InstallerLog(nelvo::kLogDebug, kClass, "Waiting for workflowThread to terminate.");
  if (workflowThreadRunning_) {
    workflowThread_.join();
    workflowThreadRunning_ = false;
  }
  return getExitCode();
}

bool WorkflowManager::initializeApplicationXML(const std::string& path) {
  if (path.empty()) {
    InstallerLog(nelvo::kLogDebug, kClass, "Inside initializeApplicationXML. Empty path");
    return false;
  }
  InstallerLog(nelvo::kLogWarn, kClass, "initializeApplicationXML(%s): not available",
               path.c_str());
  return false;
}

void WorkflowManager::runCurrentState() {}

void WorkflowManager::workflowThreadProc(void* self) {
  auto* manager = static_cast<WorkflowManager*>(self);
  while (!manager->terminate_.load()) {
    platform::Timing::Sleep(kStepPeriod);
    manager->runCurrentState();
  }
}
