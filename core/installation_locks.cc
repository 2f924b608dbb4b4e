// The installation locks of the workflow manager: its own two system-wide
// locks, the probes of the other installers' locks and the desktop-client
// installation lock.
#include <chrono>
#include <ctime>

#include "api/application_context.h"
#include "api/records/installer_errors.h"
#include "core/application_context.h"
#include "core/other_installer_handler.h"
#include "core/workflow_manager.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/system_level_mutex.h"
#include "nelvoutils/system_level_semaphore.h"
#include "platform/timing.h"

namespace {

constexpr const char* kClass = "WorkflowManager";

std::unique_ptr<SystemLevelSemaphore> OneUnitSemaphore(int id) {
  return std::make_unique<SystemLevelSemaphore>(id, 1, SystemLevelSemaphore::kInTemporaryFolder,
                                                "");
}

}  // namespace

bool WorkflowManager::acquireBootstrapperLock() {
  std::lock_guard lock(locksMutex_);
  // This user's own: nobody else can hold it, or make it first and keep the
  // run from starting.
  bootstrapperLock_ = std::make_unique<NelvoUtils::SystemLevelMutex>(
      InstallationLockId::kBootstrapper, NelvoUtils::SystemLevelMutex::Sharing::kUser);
  if (bootstrapperLock_->lock()) {
    InstallerLog(nelvo::kLogInfo, kClass, "Bootstrapper Lock acquired");
    return true;
  }
  InstallerLog(nelvo::kLogError, kClass, "Failed to acquire Bootstrapper Lock");
  bootstrapperLock_.reset();
  return false;
}

bool WorkflowManager::waitForBootstrapperLock() {
  // A first start gives a running bootstrapper a moment; after the user's
  // retry it waits longer.
  const bool first = firstLockAttempt_.load();
  const int attempts = first ? 4 : 8;
  const std::chrono::milliseconds wait =
      first ? std::chrono::milliseconds(300) : std::chrono::milliseconds(1000);
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (acquireBootstrapperLock())
      return true;
    if (attempt < attempts)
      platform::Timing::Sleep(wait);
  }
  lockState_.store(LOCK_STATE_BOOTSTRAPPER_BUSY);
  return false;
}

void WorkflowManager::releaseLocksOnFailure() {
  std::lock_guard lock(locksMutex_);
  if (bootstrapperLock_) {
    bootstrapperLock_->unlock();
    bootstrapperLock_.reset();
  }
  if (zeqLock_) {
    zeqLock_->release();
    zeqLock_.reset();  // gives the set back when nobody else uses it
  }
}

bool WorkflowManager::acquireInstallerLocks() {
  if (!waitForBootstrapperLock())
    return false;  // the running bootstrapper takes the user over

  if (!owner_.isSilent) {
    bool taken = false;
    {
      std::lock_guard lock(locksMutex_);
      zeqLock_ = OneUnitSemaphore(InstallationLockId::kZeq);
      taken = zeqLock_->tryAcquire();
    }
    if (!taken) {
      InstallerLog(nelvo::kLogError, kClass, "Failed to acquire ZEQ Lock");
      setErrorDetail("ZEQLockAcquireFailed");
      handleError(InstallerErrorCode::kAnotherInstallerRunning, false);
      lockState_.store(LOCK_STATE_ZEQ_LOCK_FAILED);
      releaseLocksOnFailure();
      return false;
    }
    InstallerLog(nelvo::kLogInfo, kClass, "ZEQ Lock acquired");
  }

  const bool plov = NelvoUtils::IsSystemLevelMutexLocked(InstallationLockId::kPlov);
  const bool tx =
      !owner_.isRvkMode && NelvoUtils::IsSystemLevelMutexLocked(InstallationLockId::kTx);
  const bool koz = IsSystemLevelSemaphoreHeld(InstallationLockId::kKoz, 255,
                                              SystemLevelSemaphore::kInTemporaryFolder, "");
  if (plov || tx) {
    InstallerLog(nelvo::kLogError, kClass, "Dep workflow is going on");
    setErrorDetail(std::string("DepWorkflow") + (plov ? "PLOV" : "") + (tx ? "TX" : ""));
    lockState_.store(tx ? LOCK_STATE_TX_RUNNING : LOCK_STATE_PLOV_RUNNING);
    handleError(InstallerErrorCode::kAnotherInstallerRunning, false);
    releaseLocksOnFailure();
    return false;
  }
  if (koz) {
    InstallerLog(nelvo::kLogError, kClass, "KOZ workflow is going on");
    handleError(InstallerErrorCode::kKozRunning, true);
    lockState_.store(LOCK_STATE_KOZ_RUNNING);
    releaseLocksOnFailure();
    return false;
  }
  lockState_.store(LOCK_STATE_ACQUIRED);
  return true;
}

bool WorkflowManager::acquireTVDInstallationLock() {
  std::lock_guard lock(locksMutex_);
  tvdInstallationLock_ = OneUnitSemaphore(InstallationLockId::kTvdInstallation);
  if (tvdInstallationLock_->tryAcquire())
    return true;
  InstallerLog(nelvo::kLogError, kClass, "Failed to Acquire tvd installation lock.");
  return false;
}

bool WorkflowManager::releaseLocks(bool keepInstallationLocks) {
  std::lock_guard lock(locksMutex_);
  if (bootstrapperLock_) {
    if (!bootstrapperLock_->unlock())
      InstallerLog(nelvo::kLogError, kClass, "Failed to release bootstrapper lock");
    bootstrapperLock_.reset();
  }
  if (zeqLock_) {
    if (!zeqLock_->release())
      InstallerLog(nelvo::kLogError, kClass, "Failed to release zeq lock");
    zeqLock_.reset();
  }
  if (!keepInstallationLocks && tvdInstallationLock_) {
    if (!tvdInstallationLock_->release())
      InstallerLog(nelvo::kLogError, kClass, "Failed to release tvdInstallation lock");
    tvdInstallationLock_.reset();
  }
  lockState_.store(LOCK_STATE_RELEASED);
  return true;
}

void WorkflowManager::handleAcquireLocks() {
  owner_.screenStartTime.store(static_cast<int64_t>(std::time(nullptr)));
  modifySharedState(
      [](WorkflowSharedState& record) { record.screenId = SPINNER_BEFORE_WELCOME_SCREEN; });
  // The context that owns the manager makes the second-instance handler on
  // first use.
  auto startOtherInstallerHandler = [this](int32_t mode) {
    auto* context = dynamic_cast<ApplicationContext*>(&owner_);
    if (OtherInstallerHandler* handler = context ? context->getOtherInstallerHandler() : nullptr)
      handler->start(mode);
  };
  if (acquireInstallerLocks()) {
    startOtherInstallerHandler(0);  // listens for later copies
    setCurrentState(CHECK_GENERAL_SYSTEM_REQUIREMENTS);
  } else if (lockState_.load() == LOCK_STATE_BOOTSTRAPPER_BUSY) {
    // The run waits for the running copy's verdict, set before the handler
    // starts: a verdict given at once would otherwise be hidden behind it.
    setCurrentUIAction(UI_ACTION_DIALOG_UP);
    startOtherInstallerHandler(1);  // hands the user over to the running copy
  }
}
