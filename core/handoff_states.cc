// The parent's hand-off after the desktop client is installed: the helper tool
// re-blessed, the Install Helper greeted, the locks traded, the desktop
// service asked to install the product, the completion page and the desktop
// client's launch; and the two states every run ends in.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "analytics_wrappers/event_names.h"
#include "analytics_wrappers/ingest_wrapper.h"
#include "analytics_wrappers/qev_wrapper.h"
#include "api/application_context.h"
#include "api/records/installer_errors.h"
#include "core/neighbours.h"
#include "core/workflow_manager.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/file_utils.h"
#include "nelvoutils/known_folders.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/process_utils.h"
#include "platform/console_user.h"
#include "platform/property_list.h"
#include "platform/timing.h"

namespace {

constexpr const char* kClass = "WorkflowManager";
// Known folder 2: the local domain's application support folder.
constexpr NelvoUtils::KnownFolderId kLocalApplicationSupport = 2;
constexpr const char* kLaunchAgentFolder = "/../LaunchAgents/";
constexpr const char* kLaunchAgentFile = "com.talvo.TalvoVandry.plist";
constexpr int32_t kReBlessSucceeded = 4;
constexpr int32_t kActivationPolicyProhibited = 2;
constexpr int32_t kTDSConnectionErrorCode = 711;

// The program a launch agent's property list names, with its arguments:
// ProgramArguments (the program first), else Program. False when it names none.
bool LaunchAgentProgram(const platform::PropertyListValue& list, std::string& program,
                        std::vector<std::string>& arguments) {
  if (const platform::PropertyListValue* argv = list.Find("ProgramArguments");
      argv != nullptr && argv->kind == platform::PropertyListValue::Kind::kArray &&
      !argv->array.empty()) {
    for (const platform::PropertyListValue& value : argv->array) {
      if (value.kind != platform::PropertyListValue::Kind::kString)
        return false;
    }
    program = argv->array.front().text;
    for (size_t i = 1; i < argv->array.size(); ++i)
      arguments.push_back(argv->array[i].text);
    return !program.empty();
  }
  std::optional<std::string> named = list.StringFor("Program");
  if (!named || named->empty())
    return false;
  program = *named;
  return true;
}

// The bundle an executable inside "<X>.app/Contents/MacOS/" belongs to; the
// path itself otherwise.
std::string BundleOfExecutable(const std::string& path) {
  const size_t inside = path.rfind("/Contents/MacOS/");
  return inside == std::string::npos ? path : path.substr(0, inside);
}

}  // namespace

void WorkflowManager::handlePostTVDInstallParent() {
  if (!owner_.isRvkMode) {
    const int32_t status =
        neighbours_.reBlessHelperToolUsingZEQ ? neighbours_.reBlessHelperToolUsingZEQ() : 0;
    if (status != kReBlessSucceeded)
      InstallerLog(nelvo::kLogError, kClass, "Failed to bless helper tool using ZEQ");
  }
  IngestWrapper* ingest = IngestWrapper::getInstance();
  ingest->sendEvent("", ingest->getInstallWorkflowName(), "success", "install", "", {});

  if (owner_.isSilent || owner_.isRvkMode) {
    std::printf("Installation successful.\n");
    std::fflush(stdout);
    setCurrentState(TERMINATE_ZEQ);
    return;
  }
  if (sharedState().installHelperLaunched) {
    if (!neighbours_.installHelperHandshake ||
        !neighbours_.installHelperHandshake(installHelperBridge.load(),
                                            owner_.installHelperPipeName)) {
      InstallerLog(nelvo::kLogError, kClass, "Failed to handshake with Install Helper");
    }
  }
  // From here on only the desktop client's installation lock is held, so
  // another copy of the bootstrapper may start.
  releaseLocks(true);
  acquireTVDInstallationLock();
  if (IUserProfile* profile = owner_.getUserProfile()) {
    profile->setProxyCredentials();
    profile->storeDeviceTokenAndGetUserProfile();
  }
  setCurrentState(LAUNCH_TDS);
  syncWorkflowState();
}

bool WorkflowManager::isAsyncInstallPending() {
  IAsyncProductInstallManager* async = owner_.getAsyncProductInstallManager();
  return async != nullptr && async->isAsyncInstallSupported() &&
         sharedState().tvdInstallPerformed != 0;
}

void WorkflowManager::handleLaunchTDS() {
  if (!isAsyncInstallPending() && !owner_.config.isInAppInstaller()) {
    setCurrentState(POST_PRODUCT_INSTALL);
    syncWorkflowState();
    return;
  }
  ITrellanWrapperHelper* trellan = owner_.getTrellanWrapperHelper();
  if (trellan == nullptr || !trellan->initialize()) {
    InstallerLog(nelvo::kLogError, kClass, "Failed to initialize trellanwrapper. Launching VDD.");
    handleTDSConnectionError("trellan-init-failed");
    return;
  }
  releaseLocks(false);
  IVDDManager* launcher = owner_.getVDDManager();
  if (launcher == nullptr || !launcher->launchTDS()) {
    InstallerLog(nelvo::kLogError, kClass, "Failed to launch TDS. Launching VDD.");
    handleTDSConnectionError("tds-launch-failed");
    return;
  }
  InstallerLog(nelvo::kLogInfo, kClass, "Launched TDS to install Async products.");
  if (IViewMediator* mediator = owner_.getViewMediator())
    mediator->updateTdsInitProgress();
  setCurrentState(INSTALL_ASYNC_PRODUCT);
  syncWorkflowState();
}

void WorkflowManager::handleInstallAsyncProduct() {
  setCurrentState(isAsyncInstallPending() ? INSTALLING_ASYNC_PRODUCT : INSTALL_PRODUCT);
  syncWorkflowState();
  // A registration whose wait cannot start moves the state on itself.
  if (owner_.config.isInAppInstaller()) {
    if (IProductInstallManager* products = owner_.getProductInstallManager())
      products->registerWithAppBL();
  }
}

void WorkflowManager::handleInstallProduct() {
  if (!owner_.config.isInAppInstaller()) {
    setCurrentState(POST_PRODUCT_INSTALL);
    syncWorkflowState();
    return;
  }
  // The product's statuses arrive on the messaging library's thread, whose
  // completion (or failure) moves the state on: one handled since this step
  // began is kept, not overwritten by the wait for a product that is done.
  WorkflowStateId expected = INSTALL_PRODUCT;
  const bool waiting = state_.compare_exchange_strong(expected, INSTALLING_PRODUCT);
  syncWorkflowState();
  if (!waiting) {
    InstallerLog(nelvo::kLogInfo, kClass,
                 "The product's installation ended before its wait began.");
    return;
  }
  if (IProductInstallManager* products = owner_.getProductInstallManager())
    products->resetAppsBLTimer();
}

void WorkflowManager::handlePostProductInstall() {
  IViewMediator* mediator = owner_.getViewMediator();
  if (mediator != nullptr)
    mediator->updateProductProgress(100);
  ISurveyManager* survey = owner_.getSurveyManager();
  if (survey != nullptr && !survey->isSurveyUnavailable()) {
    InstallerLog(nelvo::kLogInfo, kClass, "Survey not complete, show open app count");
    if (mediator != nullptr)
      mediator->showInstallCompleteWidget("");
    setCurrentState(WAITING_TO_LAUNCH_VDD);  // the page's "openVDD" goes on
  } else {
    setCurrentState(LAUNCH_VDD);
  }
  syncWorkflowState();
}

void WorkflowManager::handleLaunchVDD() {
  if (IViewMediator* mediator = owner_.getViewMediator())
    mediator->showLaunchingScreen();
  releaseLocks(false);
  IVDDManager* launcher = owner_.getVDDManager();
  if (launcher == nullptr || !launcher->launchTVDAfterInstall())
    InstallerLog(nelvo::kLogWarn, kClass, "Failed to launch VDD");
  // Set before the state: the terminating step reads it.
  launchAgentPending.store(true);
  setCurrentState(TERMINATE_ZEQ);
  syncWorkflowState();
}

void WorkflowManager::handleLaunchAlreadyInstalledProduct() {
  if (IViewMediator* mediator = owner_.getViewMediator())
    mediator->showLaunchingScreen();
  releaseLocks(false);
  const std::string application = getAppStoreLaunchPath();
  if (application.empty())
    InstallerLog(nelvo::kLogWarn, kClass, "No installed product to launch");
  else
    ProcessUtils::LaunchAppWithOpen(BundleOfExecutable(application), {}, nullptr);
  const std::string event = EventName::kAppstoreProductLaunch;
  QEVWrapper::getInstance()->sendServiceEvent(event);
  IngestWrapper::getInstance()->sendEvent(event, "Boot Strap", "click", "launch", "app-store", {});
  platform::Timing::Sleep(std::chrono::seconds(10));
  relaunchFromTempLocation();
  setCurrentState(TERMINATE_ZEQ);
  syncWorkflowState();
}

void WorkflowManager::handleTDSConnectionError(const std::string& reason) {
  InstallerLog(nelvo::kLogError, kClass, "Inside handleTDSConnectionError.");
  if (!owner_.config.isInAppInstaller()) {
    setCurrentState(POST_PRODUCT_INSTALL);
    syncWorkflowState();
    return;
  }
  if (IProductInstallManager* products = owner_.getProductInstallManager())
    products->updateCancelButtonState(true);
  setCurrentState(PRODUCT_INSTALL_ERROR);
  if (IVDDManager* launcher = owner_.getVDDManager())
    launcher->launchTVDAfterInstall();
  const std::string key = "vdq.error.product.noProgress";
  showErrorAlert(key, BUTTONS_QUIT, "", "", key + ".title", "", false,
                 {"product.openVDD", "product.quitLaunch"}, 0, "");
  IngestWrapper::getInstance()->sendErrorEvent(
      "", "", "error", kTDSConnectionErrorCode, "kep", reason, 0,
      {{EventField::kCount, std::to_string(progressState().percent)}});
}

void WorkflowManager::handleTerminate() {
  if (!owner_.isChild && logCollectionRunning.load())
    return;  // the run waits for the log collection
  // The windows leave the task bar and the pager before the run ends: the
  // call returns once that is done (half a second at most). A run without
  // windows has nothing to wait for.
  if (!owner_.isSilent && !owner_.isRvkMode && neighbours_.setActivationPolicy)
    neighbours_.setActivationPolicy(kActivationPolicyProhibited);
  // Only a run that launched the desktop client hands over to its agent and
  // cleans its disk image up; a run ending in an error does neither.
  if (launchAgentPending.load() && getCurrentState() != FATAL_ERROR_STATE) {
    loadLaunchAgent();
    relaunchFromTempLocation();
  }
  if (!owner_.isChild) {
    if (ISurveyManager* survey = owner_.getSurveyManager())
      survey->submitSurveyAnswers();
  }
  owner_.terminate.store(true);
  IViewMediator* mediator = owner_.getViewMediator();
  if (mediator != nullptr)
    mediator->hideWindow();
  releaseLocks(false);
  if (mediator != nullptr)
    mediator->quitApplication();
}

std::string WorkflowManager::launchAgentPath() {
  std::string folder;
  if (!NelvoUtils::CreateKnownFolder(kLocalApplicationSupport, folder, false))
    return "";
  return folder + kLaunchAgentFolder + kLaunchAgentFile;
}

void WorkflowManager::loadLaunchAgent() {
  const std::string path = launchAgentPath();
  if (path.empty() || !NelvoUtils::FileUtils::PathExists(path)) {
    InstallerLog(nelvo::kLogDebug, kClass, "LaunchdPlist file is not present at %s", path.c_str());
    return;
  }
  // The agent belongs to the user's session: from root it runs as the console
  // user with every id dropped, otherwise as this process's own user.
  const bool elevated = geteuid() == 0;
  const std::optional<platform::UserAccount> user =
      elevated ? platform::ConsoleUser() : platform::EffectiveUser();
  if (!user) {
    InstallerLog(nelvo::kLogDebug, kClass, "getpwuid returned NULL pointer to logged in user");
    return;
  }
  std::string program;
  std::vector<std::string> arguments;
  const std::optional<platform::PropertyListValue> list = platform::ReadPropertyListFile(path);
  if (!list || !LaunchAgentProgram(*list, program, arguments)) {
    InstallerLog(nelvo::kLogWarn, kClass, "The launch agent %s names no program", path.c_str());
    return;
  }
  std::string command = program;
  for (const std::string& argument : arguments)
    command += " " + argument;
  InstallerLog(nelvo::kLogDebug, kClass, "Running launch agent for %s: %s", user->name.c_str(),
               command.c_str());
  int64_t errorCode = 0;
  int64_t exitStatus = 0;
  if (elevated) {
    ProcessUtils::LaunchProcessDeElevated(program, arguments, errorCode, false, exitStatus, false,
                                          nullptr);
  } else {
    ProcessUtils::LaunchProcess(program, arguments, errorCode, false, exitStatus, false, nullptr);
  }
}
