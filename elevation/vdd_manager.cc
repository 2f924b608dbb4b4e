/*
 * Starts the two desktop programs with the arguments that hand the run over to them, and follows
 * what happens next. After the service starts, a thread waits in periods that progress can
 * restart, and a period that runs out during an asynchronous installation moves the workflow on to
 * the product installation. The client can be started hidden first and shown once its loaded
 * message arrives. Both waits publish their event under one lock, so that other threads can signal
 * it without touching a destroyed one.
 */
#include "elevation/vdd_manager.h"

#include <unistd.h>

#include <optional>

#include "analytics/analytics_utils.h"
#include "api/application_context.h"
#include "api/config/product_info_file.h"
#include "elevation/install_helper_interface.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/file_utils.h"
#include "nelvoutils/known_folders.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/process_utils.h"
#include "nelvoutils/string_utils.h"
#include "nelvoutils/url_utils.h"

namespace {

constexpr const char* kClass = "VDDManager";

IWorkflowManager* Workflow() {
  IApplicationContext* context = IApplicationContext::getInstance();
  return context != nullptr ? context->getWorkflowManager() : nullptr;
}

// Without a context or workflow this gives the value-initialised state, so callers need no null
// test of their own.
WorkflowStateId CurrentState() {
  IWorkflowManager* workflow = Workflow();
  return workflow != nullptr ? workflow->getCurrentState() : WorkflowStateId{};
}

CommBridge* InstallHelperBridge() {
  IWorkflowManager* workflow = Workflow();
  return workflow != nullptr ? workflow->installHelperBridge.load() : nullptr;
}

// Appends the components one by one to the known folder; when that folder cannot be found the
// result is empty.
std::string ProgramPath(NelvoUtils::KnownFolderId folder,
                        std::initializer_list<const char*> components) {
  std::string path;
  if (!NelvoUtils::GetKnownFolderPath(folder, path))
    return "";
  for (const char* component : components)
    NelvoUtils::FileUtils::AppendPathComponent(path, component);
  return path;
}

// The desktop programs run as the console user: a root process drops every id
// for them (and hands them that user's environment), a plain one starts them
// as itself.
bool LaunchForConsoleUser(const std::string& path, const std::vector<std::string>& arguments,
                          bool bringToFront, int64_t& errorCode, int64_t& exitStatus) {
  if (geteuid() == 0)
    return ProcessUtils::LaunchProcessDeElevated(path, arguments, errorCode, false, exitStatus,
                                                 bringToFront, nullptr);
  return ProcessUtils::LaunchProcess(path, arguments, errorCode, false, exitStatus, bringToFront,
                                     nullptr);
}

}  // namespace

VDDManager::VDDManager() = default;

VDDManager::~VDDManager() {
  {
    // The flag and the wake go together under the lock. The waiting thread either has its event
    // published and is woken, or publishes later and then sees the flag before it waits.
    std::lock_guard hold(eventLock_);
    stopping_.store(true);
    if (tdsTimerEvent != nullptr)
      SetEvnt(tdsTimerEvent);
  }
  // The thread works on this object, so it must have ended before the members are destroyed. The
  // join is made only if a thread was really created.
  if (tdsWaitingThreadStarted_)
    tdsWaitingThread.join();
  tdsWaitingThread.reset();
}

std::string VDDManager::tdsPath() {
  return ProgramPath(NelvoUtils::KnownFolder::kDesktopCommonFolder,
                     {"TDS", "Talvo Desktop Service.app/Contents/MacOS/Talvo Desktop Service"});
}

std::string VDDManager::tvdPath() {
  return ProgramPath(NelvoUtils::KnownFolder::kFamilyUtilitiesFolder,
                     {"TVD", "Vandry.app/Contents/MacOS/Vandry"});
}

void VDDManager::getModeArguments(std::vector<std::string>& arguments) {
  IApplicationContext* context = IApplicationContext::getInstance();
  arguments.push_back("--mode=VDDI");
  if (context->config.isInAppInstaller())
    arguments.push_back("--subMode=singleApp");
  std::string workflowId = context->workflowId;
  // The context's id has priority; the analytics framework is asked only when it is empty. The
  // installer id below follows the same rule.
  if (workflowId.empty())
    AnalyticsFramework::getWorkflowId(workflowId, AnalyticsFramework::kBootstrapperWorkflowId,
                                      false);
  arguments.push_back("--zeqWorkflowID=" + workflowId);
  std::string installerWorkflowId = context->zeqInstallerWorkflowId;
  if (installerWorkflowId.empty())
    AnalyticsFramework::getWorkflowId(installerWorkflowId, AnalyticsFramework::kInstallerWorkflowId,
                                      false);
  arguments.push_back("--zeqInstallerWorkflowID=" + installerWorkflowId);
  // Skipping is the normal case. An update of an ordinary product gives false, while an update of
  // the desktop client itself gives true, as does a run that is no update.
  const bool skipUpdate = !context->isUpdate || context->config.isDesktopClientProduct();
  arguments.push_back(std::string("--skipVDDUpdate=") + (skipUpdate ? "true" : "false"));
}

void VDDManager::addDeepLinkArguments(std::vector<std::string>& arguments) {
  const auto parameters = IApplicationContext::getInstance()->config.getDeepLinkParams();
  if (parameters.empty())
    return;
  InstallerLog(nelvo::kLogInfo, kClass, "Inside launchTDS. Adding %d deepLink params",
               static_cast<int>(parameters.size()));
  for (const auto& [key, value] : parameters) {
    std::string decoded;
    // A value that cannot be decoded is passed on as it came. For example, "a%20b" becomes "a b"
    // and still travels as one argument, since each pair is one element of the list.
    if (!StringUtils::URLDecodeTo(value.c_str(), decoded))
      decoded = value;
    arguments.push_back("--" + key + "=" + decoded);
  }
}

// Adds its three arguments only after the file was written. On failure the list is untouched, and
// both launches in this class go on without them.
bool VDDManager::getProductXMLArguments(std::vector<std::string>& arguments, bool addSapCode) {
  IApplicationContext* context = IApplicationContext::getInstance();
  ProductXmlFacts facts;
  facts.productInfoPassed = isProductInfoXmlPassed();
  facts.workflowState = static_cast<int32_t>(CurrentState());
  facts.isUpdate = context->isUpdate;
  if (IProductsData* products = context->getProductsData())
    facts.translationModeEnabled = products->isTranslationModeEnabled();
  if (IFeaturesData* features = context->getFeaturesData())
    facts.referenceProducts = features->getRefProductList();
  // A private file of the console user's, never a fixed shared name.
  const std::optional<std::string> path = NewProductInfoPath();
  if (!path || !context->config.createProductXml(*path, true, addSapCode, facts)) {
    InstallerLog(nelvo::kLogError, kClass,
                 "Inside getProductXMLArguments, arguments not added into ProductXML .");
    return false;
  }
  arguments.push_back("--appletID=AppsPanel_BL");
  arguments.push_back("--appletVersion=1.0");
  arguments.push_back("--inputXmlPath=" + *path);
  // Records that a file was handed over. `launchTDS` takes this back when the service does not
  // start.
  productInfoXmlPassed.store(true);
  InstallerLog(nelvo::kLogInfo, kClass,
               "Inside getProductXMLArguments, arguments added successfully.");
  return true;
}

// Returns a copy made under the lock, because `launchTDS` may set the name from another thread.
std::string VDDManager::currentHelperBridgeName() {
  std::lock_guard hold(eventLock_);
  return helperBridgeName;
}

bool VDDManager::launchTDS() {
  if (tdsLaunched.load()) {
    InstallerLog(nelvo::kLogInfo, kClass, "Talvo Desktop Service is already launched");
    return true;
  }
  const std::string path = tdsPath();
  std::vector<std::string> arguments;
  getModeArguments(arguments);

  std::string pipeName;
  StringUtils::GenerateUUID(pipeName);
  // The install helper is told the new pipe name before the service is started with it. If that
  // fails the launch ends here, with no process started and no name stored.
  if (!InstallHelperInterface::sendReinit(InstallHelperBridge(), pipeName)) {
    InstallerLog(nelvo::kLogError, kClass, "launchTDS: Failed to reinit second Install Helper");
    return false;
  }
  {
    // Kept for `launchTVD`, which uses the same name if the service did not start after all.
    std::lock_guard hold(eventLock_);
    helperBridgeName = pipeName;
  }
  arguments.push_back("--helperBridgeName=" + pipeName);
  getProductXMLArguments(arguments, IApplicationContext::getInstance()->config.isInAppInstaller());
  addDeepLinkArguments(arguments);

  int64_t errorCode = 0, exitStatus = 0;
  if (!LaunchForConsoleUser(path, arguments, true, errorCode, exitStatus)) {
    InstallerLog(nelvo::kLogError, kClass,
                 "Launched Talvo Desktop Service from path %s with errorcode %d and returncode %d",
                 path.c_str(), static_cast<int>(errorCode), static_cast<int>(exitStatus));
    // No program received the file, so a later launch must not count it as passed.
    productInfoXmlPassed.store(false);
    return false;
  }
  // The process runs from here on, so a later call must not start a second one, whatever becomes
  // of the thread below.
  tdsLaunched.store(true);
  if (!tdsWaitingThread.create(&VDDManager::tdsWaitingThreadProc, this)) {
    InstallerLog(nelvo::kLogWarn, kClass, "failed to create a new thread.");
    return false;
  }
  // Tells the destructor that there is a thread to join.
  tdsWaitingThreadStarted_ = true;
  return true;
}

// The thread function is static, so the object comes in as the untyped argument.
void VDDManager::tdsWaitingThreadProc(void* manager) {
  static_cast<VDDManager*>(manager)->waitForTdsProgress();
}

void VDDManager::waitForTdsProgress() {
  // Besides the states it watches, the wait ends with the run and with this
  // object: the destructor's wake alone would only end the current period.
  auto watching = [this] {
    IApplicationContext* context = IApplicationContext::getInstance();
    const WorkflowStateId state = CurrentState();
    return !stopping_.load() && context != nullptr && !context->terminate.load() &&
           (state == LAUNCH_TDS || state == INSTALLING_ASYNC_PRODUCT);
  };
  // Each round is one full period with a new event. A signal ends the round early and the next
  // begins at the full length, which is how `resetTDSTimer` restarts the time.
  while (watching()) {
    Nelvo_Event_t* event = CreateEvnt();
    if (event == nullptr)
      return;
    {
      std::lock_guard hold(eventLock_);
      tdsTimerEvent = event;
    }
    // A stop that came before the event was published found nothing to wake.
    const int result = stopping_.load() ? kEventSignalled : WaitforEvent(event, kTdsWaitPeriodMs);
    // A period that runs out while the service is still being launched only leads to another one.
    // During the asynchronous installation it changes the state, and that also ends the loop.
    if (result == kEventTimedOut && CurrentState() == INSTALLING_ASYNC_PRODUCT) {
      InstallerLog(nelvo::kLogError, kClass,
                   "inside tdsWaitingThreadProc, Async Progress waiting timeout.");
      if (IWorkflowManager* workflow = Workflow())
        workflow->setCurrentState(INSTALL_PRODUCT);
    }
    // The event is withdrawn and destroyed in one locked step, so `resetTDSTimer` and the
    // destructor find either a live event or null.
    std::lock_guard hold(eventLock_);
    tdsTimerEvent = nullptr;
    DestroyEvent(event);
  }
}

void VDDManager::resetTDSTimer() {
  InstallerLog(nelvo::kLogInfo, kClass, "inside resetTDSTimer.");
  std::lock_guard hold(eventLock_);
  // Null means that no period is running. There is nothing to reset then, as the next one starts
  // at its full length anyway.
  if (tdsTimerEvent != nullptr) {
    SetEvnt(tdsTimerEvent);
    InstallerLog(nelvo::kLogInfo, kClass, "inside resetTDSTimer, Timer Reset.");
  }
}

// With `waitForUILoadComplete` this makes two launches: a hidden one, then, after the loaded
// message or the timeout, a visible one by calling itself. Without it there is one launch, and its
// result is returned directly.
bool VDDManager::launchTVD(bool waitForUILoadComplete, bool reinitInstallHelper,
                           bool launchInSilentMode, bool isNeedToSendProductInfoXMLPath) {
  InstallerLog(nelvo::kLogInfo, kClass,
               "Inside launchTVD. Launching Talvo Vandry. waitForUILoadComplete(%d) "
               "reinitInstallHelper(%d) launchInSilentMode(%d) isNeedToSendProductInfoXMLPath(%d)",
               waitForUILoadComplete, reinitInstallHelper, launchInSilentMode,
               isNeedToSendProductInfoXMLPath);
  IApplicationContext* context = IApplicationContext::getInstance();
  const std::string path = tvdPath();
  std::vector<std::string> arguments;
  getModeArguments(arguments);
  // A hidden start needs no position. A visible one takes over the installer's window dimensions,
  // when there is a window that can supply them.
  if (waitForUILoadComplete || launchInSilentMode) {
    arguments.push_back("--showwindow=false");
  } else if (context->getViewMediator() != nullptr && context->getViewMediatorUIMac() != nullptr) {
    const std::string dimensions = context->getViewMediatorUIMac()->getWindowDimsArgument();
    if (!dimensions.empty())
      arguments.push_back(dimensions);
  }
  if (isNeedToSendProductInfoXMLPath)
    getProductXMLArguments(arguments, true);
  // A service that was launched already got the deep links and the bridge name from `launchTDS`,
  // so they are added here only when it was not.
  if (tdsLaunched.load()) {
    arguments.push_back("--tdsPrelaunched=true");
  } else {
    arguments.push_back("--tdsPrelaunched=false");
    addDeepLinkArguments(arguments);
    if (reinitInstallHelper) {
      // A stored name means the install helper was already reinitialised by a `launchTDS` that
      // went no further. It is reused, and only without one is the helper given a new name.
      std::string pipeName = currentHelperBridgeName();
      if (pipeName.empty()) {
        StringUtils::GenerateUUID(pipeName);
        if (!InstallHelperInterface::sendReinit(InstallHelperBridge(), pipeName))
          InstallerLog(nelvo::kLogError, kClass, "Failed to reinit second Install Helper");
      }
      arguments.push_back("--helperBridgeName=" + pipeName);
    }
  }

  int64_t errorCode = 0, exitStatus = 0;
  // A hidden launch must not come to the front, hence the negation.
  const bool started =
      LaunchForConsoleUser(path, arguments, !waitForUILoadComplete, errorCode, exitStatus);
  if (!started)
    InstallerLog(nelvo::kLogError, kClass, "Launching Talvo Vandry from path %s failed: %d",
                 path.c_str(), static_cast<int>(errorCode));
  if (!waitForUILoadComplete)
    return started;

  if (hiddenLaunchHook_)
    hiddenLaunchHook_();
  Nelvo_Event_t* event = CreateEvnt();
  {
    std::lock_guard hold(eventLock_);
    appsLoadedEvent = event;
  }
  // Reaching the timeout is only logged: the client is shown either way. When no event could be
  // created the wait is skipped.
  if (event != nullptr && WaitforEvent(event, kAppsLoadedWaitMs) == kEventTimedOut)
    InstallerLog(nelvo::kLogInfo, kClass, "Timeout while waiting for Apps loaded message.");
  {
    // Withdrawn under the lock before it is destroyed, because `handleAppsLoadedMsg` signals it
    // while holding the same lock.
    std::lock_guard hold(eventLock_);
    appsLoadedEvent = nullptr;
    if (event != nullptr)
      DestroyEvent(event);
  }
  // All four are false, so this call shows the window, repeats neither the product file nor the
  // helper's reinitialisation, and cannot recurse again.
  const bool shown = launchTVD(false, false, false, false);
  return started && shown;
}

// Outside LAUNCH_VDD the client starts visibly at once. In that state an in-app installer starts
// it silently without waiting. Otherwise a launched service decides: with it the client starts
// hidden and is shown when loaded, without it it is visible from the start.
bool VDDManager::launchTVDAfterInstall() {
  if (CurrentState() != LAUNCH_VDD)
    return launchTVD(false, true, false, true);
  if (IApplicationContext::getInstance()->config.isInAppInstaller())
    return launchTVD(false, true, true, true);
  return launchTVD(tdsLaunched.load(), true, false, true);
}

bool VDDManager::isWaitingForAppsLoaded() {
  std::lock_guard hold(eventLock_);
  return appsLoadedEvent != nullptr;
}

// The same message has two meanings. While a hidden launch waits it only wakes that launch;
// otherwise it says the client has taken over and the installer's workflow ends.
void VDDManager::handleAppsLoadedMsg() {
  InstallerLog(nelvo::kLogInfo, kClass, "Apps loaded message recieved.");
  {
    std::lock_guard hold(eventLock_);
    if (appsLoadedEvent != nullptr) {
      InstallerLog(nelvo::kLogInfo, kClass, "Launch Vandry in visible mode");
      SetEvnt(appsLoadedEvent);
      // The workflow state stays as it is here, since the waiting `launchTVD` carries on by
      // itself.
      return;
    }
  }
  IWorkflowManager* workflow = Workflow();
  // An installation error keeps its state: a client that loads meanwhile must not turn it into a
  // normal end.
  if (workflow == nullptr || workflow->getCurrentState() == PRODUCT_INSTALL_ERROR)
    return;
  // The client took over: the bootstrapper ends.
  InstallerLog(nelvo::kLogError, kClass, "Apps laoded msg received, Terminating VDD Installer");
  // Set before the state changes, so that whoever reacts to TERMINATE_ZEQ already finds the launch
  // marked as pending.
  workflow->launchAgentPending.store(true);
  workflow->setCurrentState(TERMINATE_ZEQ);
  workflow->syncWorkflowState();
}
