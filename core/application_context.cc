#include "core/application_context.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <optional>

#include "analytics/service_hosts.h"
#include "analytics_wrappers/ingest_wrapper.h"
#include "analytics_wrappers/qev_wrapper.h"
#include "api/config/tvd_config.h"
#include "core/embedded_product_data.h"
#include "core/other_installer_handler.h"
#include "core/qfx_library.h"
#include "core/workflow_manager.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/comm_bridge.h"
#include "nelvoutils/file_utils.h"
#include "nelvoutils/known_folders.h"
#include "nelvoutils/locale_utils.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/log_target_default.h"
#include "nelvoutils/log_target_registry.h"
#include "nelvoutils/logger.h"
#include "nelvoutils/nelvo_log.h"
#include "nelvoutils/os_utils.h"
#include "nelvoutils/posix_thread.h"
#include "nelvoutils/run_folders.h"
#include "nelvoutils/string_utils.h"
#include "platform/executable_path.h"
#include "platform/machine_names.h"
#include "platform/pinned_resources.h"
#include "platform/privileges.h"
#include "services/onboarding_carousel_manager.h"

namespace FileUtils = NelvoUtils::FileUtils;
using NelvoUtils::GetKnownFolderPath;
namespace KnownFolder = NelvoUtils::KnownFolder;

namespace {

constexpr const char* kClass = "ApplicationContext";
constexpr const char* kLogName = "VIZA_Logs";

std::atomic<ApplicationContext*> g_instance{nullptr};
std::atomic<int32_t> g_lastExitCode{0};
std::optional<Neighbours> g_testNeighbours;

std::string KnownFolderPath(NelvoUtils::KnownFolderId id) {
  std::string path;
  return GetKnownFolderPath(id, path) ? path : std::string();
}

std::string Join(std::string base, const std::string& component) {
  FileUtils::AppendPathComponent(base, component);
  return base;
}

bool IsFolder(const std::string& path) {
  bool folder = false;
  return FileUtils::PathExistsIsDirectory(path, folder) && folder;
}

std::string NewUuid() {
  std::string uuid;
  StringUtils::GenerateUUID(uuid);
  return uuid;
}

}  // namespace

ApplicationContext* ApplicationContext::getInstance() {
  ApplicationContext* context = g_instance.load();
  if (context == nullptr) {
    context = new ApplicationContext();
    g_instance.store(context);
  }
  return context;
}

void ApplicationContext::setNeighboursForTesting(Neighbours neighbours) {
  g_testNeighbours = std::move(neighbours);
}

int32_t ApplicationContext::exitCodeOfLastRun() {
  return g_lastExitCode.load();
}

ApplicationContext::ApplicationContext()
    : neighbours_(g_testNeighbours ? *g_testNeighbours : DefaultNeighbours()) {
  // Installed before anything is made, so every manager reaches it.
  setInstance(this);
  isAdmin = platform::IsAdministrator();
  openInstallerLog();

  int32_t translation = 1;
  GetProcessTranslationState(translation);
  processorKind = translation;
  platform = processorKind == 2 ? "macarm64" : "mac";
  IOnboardingCarouselManager::setReportSenders(&OnboardingCarouselManager::SendRenderEvent,
                                               &OnboardingCarouselManager::SendActionEvent);

  userProfile = neighbours_.makeUserProfile();
  messageGateway = neighbours_.makeMessageGateway();
  workflowManager = neighbours_.makeWorkflowManager(*this, neighbours_);
  surveyManager = neighbours_.makeSurveyManager();
  compatibilityCheck = neighbours_.makeCompatibilityCheck();
  productsData = neighbours_.makeProductsData();
  featuresData = neighbours_.makeFeaturesData();
  assetDownloader = neighbours_.makeAssetDownloader();
  asyncProductInstallManager = neighbours_.makeAsyncProductInstallManager();
  trellanWrapperHelper = neighbours_.makeTrellanWrapperHelper();
  vddManager = neighbours_.makeVDDManager();
}

ApplicationContext::~ApplicationContext() = default;

void ApplicationContext::openInstallerLog() {
  // KEP.log in the user's log folder under Vandry/TVD: the target makes the
  // folder from the home's descriptor and hands it to the user.
  logTarget_ = std::make_unique<nelvo::LogTargetDefault>(kLogName);
  if (!logTarget_->openLogFile("KEP.log", nullptr)) {
    // The run needs no log to install: it goes on, but the user learns once
    // that there will be nothing to read afterwards.
    std::string folder;
    if (GetKnownFolderPath(KnownFolder::kUserLogs, folder))
      folder += "/Vandry/TVD";
    else
      folder = "the user's log folder";
    std::fprintf(stderr, "The installer's log cannot be written in %s: running without a log.\n",
                 folder.c_str());
  }
  logTarget_->setLogLevel(nelvo::kLogInfo);
  nelvo::LogTargetRegistry::instance().addTarget(logTarget_.get());
  logger_ =
      std::make_unique<nelvo::Logger>(kLogName, "", isAdmin ? "Admin" : "Setup", "Setup", kClass);
  SetInstallerLogger(logger_.get());
  SetLogCallback(installerLogCallback, nullptr);
  logger_->info("*********************** Workflow start. Version: %s **************************",
                kInstallerVersion);

  // The user's maker folder and the utility framework's folder under it
  // belong to the user: made from the home's descriptor and handed over.
  for (NelvoUtils::KnownFolderId id :
       {KnownFolder::kUserMakerFolder, KnownFolder::kUserFrameworkFolder}) {
    std::string folder;
    NelvoUtils::CreateKnownFolder(id, folder, true);
  }
}

void ApplicationContext::closeInstallerLog() {
  // From here on the hook drops lines and nothing else writes through the logger.
  SetInstallerLogger(nullptr);
  if (logger_) {
    // The hook leaves the last call's component in the logger's contexts.
    logger_->setContext("Setup");
    logger_->setSubContext(kClass);
    logger_->info("*********************** Workflow end. Version: %s **************************",
                  kInstallerVersion);
  }
  if (logTarget_) {
    nelvo::LogTargetRegistry::instance().removeTarget(logTarget_.get());
    logTarget_.reset();
  }
  logger_.reset();
}

bool ApplicationContext::preInitialize(int argc, char** argv) {
  InstallerLog(nelvo::kLogDebug, kClass, "Pre initializing the application");
  commandLine.parseCommandLine(argc, argv);
  isChild = commandLine.hasArgument("pipename");
  isCleanupMode = commandLine.hasArgument("parentPID") && commandLine.hasArgument("volumeName");
  if (isChild && isAdmin && !pinBundleResources())
    return false;

  if (isAdmin)
    touchCapsMarker();

  installHelperPipeName = NewUuid();
  commandLine.getArgumentValue("workflowId", workflowId);
  commandLine.getArgumentValue("zeqInstallerWorkflowID", zeqInstallerWorkflowId);

  if (!commandLine.getArgumentValue("locale", locale))
    GetPreferredLocale(locale);
  InstallerLog(nelvo::kLogTrace, kClass, "OS locale set to: %s", locale.c_str());

  readBundleConfig();
  if (config.getSapCode() == "TEST") {
    isTestWorkflow = true;
    InstallerLog(nelvo::kLogTrace, kClass, "Entering test workflow");
    // The test workflow runs every state in this one process.
    isAdmin = true;
  }

  readEmbeddedData();
  parseTvdConfigXml(config);
  InstallerLog(nelvo::kLogDebug, kClass, "Configuration xml parsed");
  applyServiceHosts();

  std::string environment;
  if (commandLine.getArgumentValue("environment", environment))
    config.setEnvironment(environment);
  if (!isChild)
    userProfile->initSignInConfig(config.getEnvironment());

  isJBWWorkflow = "false";
  std::string session = NewUuid();
  StringUtils::ReplaceAll(session, "{", "");
  StringUtils::ReplaceAll(session, "}", "");
  sessionId = session;

  isUpdate = FileUtils::PathExists(KnownFolderPath(KnownFolder::kFamilyUtilitiesFolder)) ||
             FileUtils::PathExists(KnownFolderPath(KnownFolder::kDesktopCommonFolder));

  bool layoutFound = false;
  if (config.isDesktopClientProduct() && !readDesktopClientModes(layoutFound))
    return false;
  std::string mode;
  if (!isSilent && windowedModeNotice.empty() && commandLine.getArgumentValue("mode", mode)) {
    windowedModeNotice = mode == "silent" || mode == "RVK"
                             ? "Silent mode is only for the desktop client's installer"
                             : "Unknown mode \"" + mode + "\"";
  }

  IngestWrapper::getInstance()->initialize(layoutFound);
  InstallerLog(nelvo::kLogInfo, kClass, "Application pre initialized successfully.");
  return true;
}

void ApplicationContext::touchCapsMarker() {
  std::string machineFolder;
  if (!GetKnownFolderPath(KnownFolder::kMachineMakerFolder, machineFolder)) {
    InstallerLog(nelvo::kLogWarn, kClass, "Failed to get OXB path.");
    return;
  }
  const std::string folder = Join(machineFolder, "caps");
  const std::string file = Join(folder, "caps.db");
  if (FileUtils::PathExists(file)) {
    if (utimensat(AT_FDCWD, file.c_str(), nullptr, 0) != 0) {
      InstallerLog(nelvo::kLogWarn, kClass,
                   "Failed to change modified datetime of caps.db at path: %s", file.c_str());
    }
    return;
  }
  if (!FileUtils::CreateDirectoryRecursive(folder, nullptr, false)) {
    InstallerLog(nelvo::kLogWarn, kClass, "Failed to create caps directory at path: %s",
                 folder.c_str());
    return;
  }
  if (!NelvoUtils::CreateFileWithContentAtPath(file, "", true))
    InstallerLog(nelvo::kLogWarn, kClass, "Failed to create caps.db at path: %s", file.c_str());
}

bool ApplicationContext::pinBundleResources() {
  const std::string executable = platform::ExecutablePath();
  const std::string resources =
      std::filesystem::path(executable).parent_path().parent_path().append("Resources").string();
  const std::string reason = platform::UntrustedResourcesReason(resources);
  if (reason.empty()) {
    InstallerLog(nelvo::kLogDebug, kClass, "The bundle's settings are root's: read in place");
    return true;
  }
  std::string error;
  const std::optional<std::string> copy = platform::CopyResourcesPrivately(
      resources, platform::MachineWideName(KnownFolderPath(KnownFolder::kTemporary)), &error);
  if (!copy) {
    InstallerLogTagged(nelvo::kLogError, kClass, "InitError",
                       "Cannot copy the bundle's settings where only root writes: %s",
                       error.c_str());
    return false;
  }
  InstallerLog(nelvo::kLogInfo, kClass, "The bundle's settings are read from root's copy %s (%s)",
               copy->c_str(), reason.c_str());
  pinnedResources_ = *copy;
  platform::SetBundleResourcesFolder(*copy);
  return true;
}

void ApplicationContext::readBundleConfig() {
  InstallerLog(nelvo::kLogDebug, kClass, "Extracting config xml");
  const std::string path = Join(platform::BundleResourcesFolder(), "config.xml");
  std::string xml;
  if (!FileUtils::ReadFileContents(path, xml)) {
    // Every value then reads as absent; the run is refused after the modes
    // that need no configuration (extraction, clean-up) had their turn.
    configurationProblem = FileUtils::PathExists(path)
                               ? "The installer's configuration cannot be read: " + path
                               : "The installer's configuration is missing: " + path;
    InstallerLogTagged(nelvo::kLogError, kClass, "InitError", "%s", configurationProblem.c_str());
    return;
  }
  InstallerLog(nelvo::kLogDebug, kClass, "Config xml extracted");
  if (!config.initFromXml(xml)) {
    configurationProblem =
        "The installer's configuration cannot be read: " + path + " is not a valid XML document";
    InstallerLogTagged(nelvo::kLogError, kClass, "InitError", "%s", configurationProblem.c_str());
  }
}

// The analytics services' hosts are deployment settings of the bundle's
// configuration; a key left out keeps the built-in host.
void ApplicationContext::applyServiceHosts() {
  AnalyticsFramework::ServiceHosts::SetHostedEvents({
      config.getSetting("qevDevelopmentHost"),
      config.getSetting("qevQaHost"),
      config.getSetting("qevStageHost"),
      config.getSetting("qevAcceptanceHost"),
  });
  AnalyticsFramework::ServiceHosts::SetIngest({
      config.getSetting("ingestStageHost"),
      config.getSetting("ingestProductionHost"),
  });
}

void ApplicationContext::readEmbeddedData() {
  InstallerLog(nelvo::kLogDebug, kClass, "Extracting embedded data");
  std::string json;
  if (!getEmbeddedJsonData(json)) {
    InstallerLog(nelvo::kLogInfo, kClass, "Embedded json data not found in the binary");
  } else if (json.empty()) {
    InstallerLog(nelvo::kLogInfo, kClass, "Empty embedded data found in the binary");
  } else {
    InstallerLog(nelvo::kLogDebug, kClass, "Found embedded data");
    if (config.initFromEmbeddedJson(json)) {
      InstallerLog(nelvo::kLogDebug, kClass, "Embedded Json contextParams : %s",
                   config.getContextParams().c_str());
    } else {
      InstallerLogTagged(nelvo::kLogWarn, kClass, "InitError",
                         "Failed to initialize with embedded json data");
    }
  }
  InstallerLog(nelvo::kLogDebug, kClass, "Parsing configuration xml");
}

bool ApplicationContext::readDesktopClientModes(bool& layoutFound) {
  if (commandLine.hasArgument("jbwWorkFlow"))
    isJBWWorkflow = "true";
  QEVWrapper* qev = QEVWrapper::getInstance();
  if (isUpdate) {
    qev->installMode = "Update";
    IngestWrapper* ingest = IngestWrapper::getInstance();
    ingest->isUpdate = true;
    std::string version;
    if (getInstalledApplicationVersion(version)) {
      qev->versionOnMachine = version;
      ingest->currentVersion = version;
    }
  }

  const std::string bundleFolder = KnownFolderPath(KnownFolder::kRunningBundleFolder);
  std::string sourceRoot = bundleFolder;
  std::string sourcePath;
  if (isChild && commandLine.getArgumentValue("sourcePath", sourcePath) && !sourcePath.empty())
    sourceRoot = sourcePath;
  const std::string packages = Join(sourceRoot, "packages");
  const std::string products = Join(sourceRoot, "products");
  const std::string library = Join(Join(bundleFolder, "resources"), "TalvoQFX.dylib");
  layoutFound = IsFolder(packages) && FileUtils::PathExists(library) && !IsFolder(library);
  if (!layoutFound) {
    std::string mode;
    if (commandLine.getArgumentValue("mode", mode) && (mode == "silent" || mode == "RVK")) {
      windowedModeNotice = "Silent mode needs the pre-delivered layout beside the installer (" +
                           packages + "/ and " + library + "), which is not there";
    }
    return true;
  }

  std::string delayLaunch;
  if (commandLine.getArgumentValue("delayLaunch", delayLaunch) && delayLaunch == "true") {
    installSource = 5;
    InstallerLog(nelvo::kLogDebug, kClass, "Installer running in OEM-ESD mode.");
  } else {
    installSource = 1;
    InstallerLog(nelvo::kLogDebug, kClass, "Installer running in ESD mode.");
  }
  workflowManager->initializeApplicationXML(Join(packages, "ApplicationInfo.xml"));
  if (FileUtils::PathExists(products))
    asyncProductInstallManager->setProductsFolder(products);

  std::string mode;
  if (commandLine.getArgumentValue("mode", mode) && (mode == "silent" || mode == "RVK")) {
    InstallerLog(nelvo::kLogDebug, kClass, "Installer running in silent mode.");
    isSilent = true;
    isRvkMode = mode == "RVK";
    std::fputs("Starting installer...\n", stdout);
    std::fflush(stdout);
    if (!isAdmin) {
      InstallerLog(nelvo::kLogError, kClass, "Installer not in admin mode. Quitting.");
      std::fputs("Please run in admin mode. Quitting.\n", stdout);
      std::fflush(stdout);
      return false;
    }
  }
  if (config.getSapCode() == "SRVK")
    isRvkMode = true;
  qev->installMode = isRvkMode ? "RVK" : isUpdate ? "ESD-Update" : "ESD";
  return true;
}

bool ApplicationContext::initialize(int argc, char** argv) {
  InstallerLog(nelvo::kLogDebug, kClass, "Initializing the application");
  if (isChild || isSilent) {
    viewMediator = neighbours_.makeViewMediatorSilent();
  } else {
    // The window's operations and the page's mediator: only this kind of run
    // makes them (and loads the window toolkit for them).
    viewMediatorUIMac = neighbours_.makeViewMediatorUIMac();
    if (viewMediatorUIMac)
      viewMediator = neighbours_.makeViewMediatorUI(argc, argv);
    if (!viewMediatorUIMac || !viewMediator) {
      InstallerLogTagged(nelvo::kLogError, kClass, "InitError",
                         "The window's operations cannot be made.");
      return false;
    }
    viewMediatorUIMac->loadTranslations(locale);
  }
  productInstallManager = neighbours_.makeProductInstallManager();
  if (config.isInAppInstaller())
    onboardingCarouselManager = neighbours_.makeOnboardingCarouselManager();

  if (isChild) {
    if (!messageGateway->InitMessageGateway(commandLine)) {
      InstallerLogTagged(nelvo::kLogError, kClass, "InitError",
                         "Failed to initialize message gateway.");
      return false;
    }
  } else if (isAdmin && isSilent && !isRvkMode) {
    InstallerLog(nelvo::kLogInfo, kClass, "bless helper in Silent Mode");
    neighbours_.blessHelperTool();
  }
  InstallerLog(nelvo::kLogInfo, kClass, "Application initialized successfully.");
  return true;
}

bool ApplicationContext::startWorkflow() {
  InstallerLog(nelvo::kLogDebug, kClass, "Starting workflow");
  const bool started = workflowManager->StartWorkflow();
  if (started)
    InstallerLog(nelvo::kLogInfo, kClass, "Workflow started");
  else
    InstallerLogTagged(nelvo::kLogError, kClass, "StartWFError", "Failed to start workflow.");
  return started;
}

bool ApplicationContext::getEmbeddedJsonData(std::string& json) {
  std::string sourcePath;
  if (isChild)
    commandLine.getArgumentValue("sourcePath", sourcePath);
  return ::getEmbeddedJsonData(sourcePath, dmgPath, mountedVolumePath, json);
}

std::string ApplicationContext::getTempExtractionPath() {
  if (tempExtractionPath.empty()) {
    tempExtractionCreated = true;
    tempExtractionPath =
        Join(platform::MachineWideName(KnownFolderPath(KnownFolder::kTemporary)), NewUuid());
    if (!FileUtils::CreateDirectoryRecursive(tempExtractionPath, nullptr, false)) {
      InstallerLogTagged(nelvo::kLogError, kClass, "InitError",
                         "Failed to created directory in temp.");
      // A later call tries again rather than answer a folder that is not there.
      tempExtractionPath.clear();
      return std::string();
    }
    InstallerLog(nelvo::kLogDebug, kClass, "Temp Location for extraction is %s",
                 tempExtractionPath.c_str());
    // Should the run be killed, the mark lets a later run remove the folder.
    if (!NelvoUtils::MarkRunFolder(tempExtractionPath))
      InstallerLog(nelvo::kLogWarn, kClass, "Failed to mark %s as this run's",
                   tempExtractionPath.c_str());
  }
  return tempExtractionPath;
}

bool ApplicationContext::isSurveyTestMode() {
  return FileUtils::PathExists(Join(KnownFolderPath(KnownFolder::kUserMakerFolder), "survey.test"));
}

IWorkflowManager* ApplicationContext::getWorkflowManager() {
  return workflowManager.get();
}

IMessagingClientConfig* ApplicationContext::getMessagingClientConfig() {
  std::lock_guard lock(lazyMembers_);
  if (!messagingClientConfig)
    messagingClientConfig = neighbours_.makeMessagingClientConfig();
  return messagingClientConfig.get();
}

OtherInstallerHandler* ApplicationContext::getOtherInstallerHandler() {
  std::lock_guard lock(lazyMembers_);
  if (!otherInstallerHandler)
    otherInstallerHandler = neighbours_.makeOtherInstallerHandler(*this);
  return otherInstallerHandler.get();
}

ILctWorkflowHandler* ApplicationContext::getLctWorkflowHandler() {
  std::lock_guard lock(lazyMembers_);
  if (!lctWorkflowHandler)
    lctWorkflowHandler = neighbours_.makeLctWorkflowHandler();
  return lctWorkflowHandler.get();
}

void ApplicationContext::destroyInstance() {
  ApplicationContext* context = g_instance.load();
  if (context == nullptr)
    return;
  context->terminate.store(true);
  context->teardown();
  g_instance.store(nullptr);
  setInstance(nullptr);
  delete context;
}

void ApplicationContext::endRun() {
  destroyInstance();
}

void ApplicationContext::teardown() {
  // Every thread that reaches the managers stops before the first of them
  // goes: the workflow thread (its exit code is kept for the program's exit
  // status), the gateway's reader, the messaging library's callbacks and the
  // product installation's two waits (they call the workflow, the view
  // mediator and the launcher, and may be in a period of up to 200 s). A
  // workflow thread inside the Install Helper handshake may be waiting up to
  // 120 s for the helper's pipe: closing the bridge ends that wait (the
  // handshake's reads see the terminate flag themselves). The sign-in
  // library goes first: a workflow thread waiting on it (up to 200 s) is
  // woken with a failure, and its callbacks, which find the profile through
  // this context, are over before any pointer they read changes.
  if (userProfile)
    userProfile->shutdown();
  // A set-up tool the workflow thread waits for ends first.
  if (asyncProductInstallManager)
    asyncProductInstallManager->stop();
  if (workflowManager) {
    if (CommBridge* bridge = workflowManager->installHelperBridge.load())
      bridge->closeBridge();
    g_lastExitCode.store(workflowManager->waitForWorkflowThread());
  }
  if (messageGateway)
    messageGateway->closeGateway();
  if (trellanWrapperHelper)
    trellanWrapperHelper->close();
  if (productInstallManager)
    productInstallManager->stop();
  // The content service's completions call the view mediator and the ingest
  // wrapper: a request in flight ends (the survey's answers are waited for)
  // before either goes.
  if (onboardingCarouselManager)
    onboardingCarouselManager->stop();
  if (surveyManager)
    surveyManager->stop();
  // The library's steps report an error through the view mediator and send
  // events: they end before either goes. Joined only now, after the early
  // stops above, since the gateway's or the installations' waits may be
  // what they are still in.
  if (workflowManager)
    workflowManager->waitForLibrarySteps();
  // The second-instance handler's threads give their verdict to the workflow,
  // reach the page and the window and send an event: they are joined first.
  {
    std::lock_guard lock(lazyMembers_);
    otherInstallerHandler.reset();
  }
  // A log collection still running (the elevated child does not wait for it)
  // reports through the analytics wrappers: its handler stops and joins it
  // before they go.
  {
    std::lock_guard lock(lazyMembers_);
    lctWorkflowHandler.reset();
  }

  // Each analytics wrapper gives its queue and its send in flight up to 20 s before it goes:
  // the two drain side by side, so event services that take requests and never answer hold
  // the end of the run for one bound, not two.
  PosixThread ingestEnd;
  const bool ingestApart =
      ingestEnd.create([](void*) { IngestWrapper::destroyInstance(); }, nullptr);
  QEVWrapper::destroyInstance();
  if (ingestApart)
    ingestEnd.join();
  else
    IngestWrapper::destroyInstance();

  productsData.reset();
  vddManager.reset();
  asyncProductInstallManager.reset();
  {
    std::lock_guard lock(lazyMembers_);
    messagingClientConfig.reset();
  }
  viewMediator.reset();
  viewMediatorUIMac.reset();
  onboardingCarouselManager.reset();
  productInstallManager.reset();
  surveyManager.reset();
  compatibilityCheck.reset();
  assetDownloader.reset();
  featuresData.reset();
  trellanWrapperHelper.reset();
  workflowManager.reset();
  messageGateway.reset();
  userProfile.reset();

  if (tempExtractionCreated && !tempExtractionPath.empty() &&
      !FileUtils::DeleteDirectory(tempExtractionPath, true, nullptr, false, true)) {
    InstallerLog(nelvo::kLogError, kClass, "Failed to delete directory in temp.");
  }
  if (!pinnedResources_.empty()) {
    platform::SetBundleResourcesFolder("");
    std::error_code error;
    std::filesystem::remove_all(pinnedResources_, error);
    pinnedResources_.clear();
  }
  closeInstallerLog();
}
