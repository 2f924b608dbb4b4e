// The workflow's checks before the welcome screen: the machine (volume, user
// folder, architecture, operating system), the proxy, the network, the
// catalogue's platform build and the product's own requirements.
#include <map>
#include <string>
#include <vector>

#include "analytics_wrappers/event_names.h"
#include "analytics_wrappers/ingest_wrapper.h"
#include "analytics_wrappers/qev_wrapper.h"
#include "api/application_context.h"
#include "api/records/installer_errors.h"
#include "core/workflow_manager.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/file_utils.h"
#include "nelvoutils/known_folders.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/os_utils.h"
#include "platform/host_root.h"
#include "platform/volumes.h"

namespace {

constexpr const char* kClass = "WorkflowManager";
// Sent as the second argument of each ingest event raised in the code below, so the steps here
// report under one common group.
constexpr const char* kBootStrap = "Boot Strap";
constexpr const char* kAppStoreEvent = EventName::kAppstoreInstalledProduct;

// Goes on searching after the text just put in, so a replacement that contains the searched text
// is not replaced again. The searched text must not be empty: an empty string is found at every
// position and the loop would not end.
void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
    text.replace(at, what.size(), with);
}

}  // namespace

// Runs the volume, architecture and system version checks in that order, and the first failure
// returns. The next state is set only on the last line, so a refused windowed run stays in this
// state behind its dialog.
void WorkflowManager::handleCheckGeneralSystemRequirements() {
  OSVersion running;
  const bool versionRead = GetCurrentOSVersion(running);
  // Sources 1 and 5 get the lower minimum. A host on 10.11.6 therefore passes from source 1 (at
  // least 10.7.0) and fails from source 0 (below 10.12.0).
  const bool preDelivered = owner_.installSource == 1 || owner_.installSource == 5;
  const OSVersion minimum = preDelivered ? OSVersion{10, 7, 0} : OSVersion{10, 12, 0};

  // Linux volumes are case-sensitive as a rule; the host says whether that
  // matters. A probe that cannot answer raises nothing.
  if (!platform::CaseSensitiveVolumesAccepted()) {
    bool rootCaseSensitive = false;
    bool userCaseSensitive = false;
    std::string userFolder;
    const bool rootAnswered =
        NelvoUtils::FileUtils::IsVolumeCaseSensitive(platform::Root(), rootCaseSensitive);
    // The folder's path must be resolved before its volume can be probed. The short circuit skips
    // the probe when there is no path, and the user side then counts as unanswered.
    const bool userAnswered =
        NelvoUtils::GetKnownFolderPath(NelvoUtils::KnownFolder::kUserFrameworkFolder, userFolder) &&
        NelvoUtils::FileUtils::IsVolumeCaseSensitive(userFolder, userCaseSensitive);
    // Both probes must have answered, but one case-sensitive volume is enough to refuse. A
    // case-sensitive root with an unanswered user folder passes. When both are case-sensitive, the
    // log names the drive.
    if (rootAnswered && userAnswered && (rootCaseSensitive || userCaseSensitive)) {
      InstallerLog(nelvo::kLogError, kClass,
                   rootCaseSensitive ? "Drive is Case sensitive. Cannot Install."
                                     : "User folder is Case sensitive. Cannot Install.");
      // The false means the error is offered without a retry.
      handleError(InstallerErrorCode::kCaseSensitiveVolume, false);
      return;
    }
  }

  // Only source 1 is held to this; source 5 passes whatever its platform. An empty platform is
  // refused too, because anything other than "macarm64" fails the comparison.
  if (owner_.installSource == 1 && owner_.isRunningTranslated() &&
      tvdApplication.tvdPlatform != "macarm64") {
    InstallerLog(nelvo::kLogWarn, kClass, "The application is not supported on macarm64.");
    handleError(InstallerErrorCode::kInvalidArchitecture, false);
    return;
  }

  // The minimum versions name releases no Linux host is older than: a host
  // whose version cannot be read (an os-release without VERSION_ID) passes.
  if (!versionRead) {
    // This branch comes first so that the comparison below never works on a version that was not
    // read.
    InstallerLog(nelvo::kLogWarn, kClass,
                 "Current OS version could not be read; the OS version check is skipped.");
  } else if (CompareOSVersions(minimum, running) > 0) {
    // A silent run ends through the error handler. A windowed one shows its own dialog, because
    // the text and the buttons depend on whether a legacy installer is on offer.
    if (owner_.isSilent) {
      handleError(InstallerErrorCode::kIncompatibleSystem, false);
    } else {
      setErrorDetail("older-os");
      // One answer picks both the message and the button set, so the text cannot promise a
      // download that the buttons lack.
      const bool legacyAvailable = owner_.config.isLegacySumiraAvailable();
      showErrorAlert(legacyAvailable
                         ? "vdq.error.init.compatibility.osVersion.misMatch.sumiraOneAvailable.mac"
                         : "vdq.error.init.compatibility.osVersion.misMatch.upgradeOS",
                     legacyAvailable ? BUTTONS_DOWNLOAD_QUIT : BUTTONS_QUIT, "21", "",
                     "vdq.error.install.title", "", false, {}, ERROR_KIND_FRAMEWORK, "");
    }
    // Sits after both branches, so silent and windowed refusals are reported alike.
    IngestWrapper::getInstance()->sendEvent("", kBootStrap, "detect", "vd-installer", "older-os",
                                            {});
    InstallerLog(nelvo::kLogWarn, kClass, "Current OS is not supported.");
    return;
  }
  setCurrentState(CHECK_FOR_PROXY);
}

// Passes proxy credentials the profile has found to everything that talks to the network, then
// picks the next state by run mode. Without a profile, or with nothing found, only the choice of
// state remains.
void WorkflowManager::handleCheckForProxy() {
  if (IUserProfile* profile = owner_.getUserProfile()) {
    profile->isKvlInitialized();  // waits for the sign-in wrapper; the answer is not needed
    if (profile->getProxyCredentials()) {
      // The profile only answers whether there are credentials; the values themselves are read
      // from the application context.
      const IApplicationContext::ProxyCredentials proxy = owner_.getProxyCredentials();
      profile->setProxyCredentials();
      if (IViewMediator* mediator = owner_.getViewMediator())
        mediator->setProxyCredentials(proxy.userName, proxy.password);
      QEVWrapper::getInstance()->setProxyCredentials(proxy.userName, proxy.password);
      IngestWrapper::getInstance()->setProxyCredentials(proxy.userName, proxy.password);
    }
  }
  // A silent run goes on without the network: from a pre-delivered layout
  // through the state that counts the layout's products (it reaches no
  // service for that source), so they are installed after the desktop client;
  // otherwise straight to the package-install library.
  if (!owner_.isSilent)
    setCurrentState(CHECK_FOR_NETWORK);
  else if (owner_.installSource == 1 || owner_.installSource == 5)
    setCurrentState(DOWNLOAD_TVD_APPLICATION_XML);
  else
    setCurrentState(DOWNLOAD_AND_LOAD_QFX);
}

// Leaves the state unchanged when credentials are needed or the network is unreachable, so the
// step can run again once the user has answered.
void WorkflowManager::handleCheckForNetwork() {
  IViewMediator* mediator = owner_.getViewMediator();
  if (mediator)
    mediator->showStatusScreen(0);
  IUserProfile* profile = owner_.getUserProfile();
  // Without a profile the network counts as reachable. The false asks for the state without
  // forcing a new health check.
  const int32_t networkState = profile ? profile->getNetworkState(false) : 1;
  if (networkState == 2) {
    setCurrentUIAction(UI_ACTION_DIALOG_UP);  // the credentials entered move the state on
    if (mediator)
      mediator->showProxyAlert();
  } else if (networkState == 3) {
    // Asks for the state again, this time forced, before the error is offered with a retry.
    handleNetworkError("");
  } else {
    // Every value other than 2 and 3 ends up here, not just 1.
    setCurrentState(CHECK_FOR_PLATFORM_COMPATIBILITY);
  }
}

void WorkflowManager::handleCheckForPlatformCompatibility() {
  if (owner_.config.isDesktopClientProduct()) {
    setCurrentState(SHOW_WELCOME_SCREEN);
    return;
  }
  if (IProductsData* products = owner_.getProductsData()) {
    // The catalogue must be fetched before the two questions below, which are about its contents.
    products->fetchProductsData(owner_.config.getSapCode(), true);
    if (!products->hasProductVersions()) {
      // An empty catalogue skips the product requirements as well, and with them the app store
      // detection that runs in that step.
      setCurrentState(SHOW_WELCOME_SCREEN);
      return;
    }
    if (products->isTranslationModeEnabled()) {
      // Continue (answered as retry) moves on.
      showConfirmationAlert("vdq.error.install.translated.version.macarm64",
                            "vdq.error.install.translated.version.title", "703",
                            ERROR_KIND_FRAMEWORK, "", BUTTONS_CONTINUE_QUIT);
      return;
    }
  }
  // Also reached when there is no products data object at all; the catalogue questions are then
  // skipped.
  setCurrentState(CHECK_PRODUCT_SYSTEM_REQUIREMENTS);
}

void WorkflowManager::handleCheckProductSystemRequirements() {
  // Comes before the early return, so installers that are not in-app still report an app store
  // copy.
  detectAppStoreProduct();
  ICompatibilityCheck* check = owner_.getCompatibilityCheck();
  if (!owner_.config.isInAppInstaller() || check == nullptr) {
    setCurrentState(SHOW_WELCOME_SCREEN);
    return;
  }
  // The hardware summary is gathered first, ahead of the search for a version that fits this
  // machine.
  check->fetchHardwareSummary(true);
  CompatibilityCheckResult result;
  std::string minimumOS;
  ICompatibilityCheck::EventParams hostedParams;
  ICompatibilityCheck::EventParams ingestParams;
  // The verdict is 2 when only an older version fits and 1 when none does; any other value counts
  // as a pass. The call also fills two parameter sets, one for each event receiver, which must not
  // be swapped.
  const int32_t verdict =
      check->findLatestApplicableVersion(result, minimumOS, hostedParams, ingestParams);
  QEVWrapper* qev = QEVWrapper::getInstance();
  IngestWrapper* ingest = IngestWrapper::getInstance();

  if (verdict == 2) {
    const std::string event = EventName::kCompatibilityCheckOldVersion;
    qev->sendServiceEventWithParams(event, hostedParams);
    ingest->sendEvent(event, kBootStrap, "detect", "system", "older-version-compatible",
                      ingestParams);
    setErrorDetail("older-version-compatible");
    // Continue (answered as retry) moves on to the welcome screen.
    const std::string key = "vdq.error.init.compatibility.product.olderVersionAvailable";
    showErrorAlert(key, BUTTONS_CONTINUE_QUIT, "", "", key + ".title", "", false, {},
                   ERROR_KIND_WORKFLOW, "");
    return;
  }
  if (verdict == 1) {
    const std::string event = EventName::kCompatibilityCheckFail;
    qev->sendServiceEventWithParams(event, hostedParams);
    ingest->sendEvent(event, kBootStrap, "detect", "system", "not-compatible", ingestParams);
    // With no fail kind and no minimum version there is nothing specific to tell the user, so the
    // generic text is shown.
    if (result.failKind == -1 && minimumOS.empty()) {
      setErrorDetail("not-compatible-generic");
      const std::string key = "vdq.error.init.compatibility.product.generic";
      showErrorAlert(key, BUTTONS_SYSTEM_REQUIREMENTS_QUIT, "21", "", key + ".title", "", false,
                     {"product.generic"}, ERROR_KIND_WORKFLOW, "");
    } else if (result.failKind == -1) {
      IViewMediator* mediator = owner_.getViewMediator();
      std::string details =
          mediator ? mediator->getLocalizedString("vdq.error.product.update.details") : "";
      // With a minimum of 10.15 and the product name Phot, "{appName} needs {minOS}" becomes "Phot
      // needs 10.15".
      ReplaceAll(details, "{minOS}", minimumOS);
      ReplaceAll(details, "{appName}", owner_.config.getProductName());
      setErrorDetail("not-compatible-minOs");
      showUpdateRequiredAlert("21", {details});
    } else {
      setErrorDetail("not-compatible");
      // Here the check named its own reasons, so its messages are shown as they are, without the
      // template.
      showUpdateRequiredAlert("21", result.failingMessages);
    }
    return;
  }
  const std::string event = EventName::kCompatibilityCheckPass;
  qev->sendServiceEventWithParams(event, hostedParams);
  ingest->sendEvent(event, kBootStrap, "detect", "system", "current-version-compatible",
                    ingestParams);
  setCurrentState(SHOW_WELCOME_SCREEN);
}

// Looks up the catalogue's bundle identifier among the installed applications and records the
// executable's path. Without an identifier it returns before any event is sent.
void WorkflowManager::detectAppStoreProduct() {
  std::string bundleId;
  IProductsData* products = owner_.getProductsData();
  if (products == nullptr || !products->getBundleId(bundleId) || bundleId.empty())
    return;
  std::string bundlePath;
  std::string executable;
  // Starts as true, so the path counts as a program only after the probe has said it is not a
  // directory.
  bool isDirectory = true;
  // Each call feeds the next: identifier to bundle, bundle to executable, executable to the check
  // on disk. The first failure stops the chain and counts as not found.
  const bool found = NelvoUtils::FileUtils::GetApplicationPathForBundleId(bundleId, bundlePath) &&
                     NelvoUtils::FileUtils::GetBundleExecutablePath(bundlePath, executable) &&
                     NelvoUtils::FileUtils::PathExistsIsDirectory(executable, isDirectory) &&
                     !isDirectory;
  const IngestWrapper::EventParams params = {{EventField::kBuild, bundleId}};
  if (!found) {
    // Only the ingest receiver hears of a miss; a find goes to both receivers.
    IngestWrapper::getInstance()->sendEvent(kAppStoreEvent, kBootStrap, "detect", "non-vdd-install",
                                            "no", params);
    return;
  }
  {
    // The lock covers just the assignment, so logging and sending events happen without holding
    // it.
    std::lock_guard lock(recordMutex_);
    appStoreLaunchPath_ = executable;
  }
  InstallerLog(nelvo::kLogInfo, kClass, "Found product launch path : %s", executable.c_str());
  QEVWrapper::getInstance()->sendServiceEvent(kAppStoreEvent);
  IngestWrapper::getInstance()->sendEvent(kAppStoreEvent, kBootStrap, "detect", "non-vdd-install",
                                          "yes", params);
}

std::string WorkflowManager::getAppStoreLaunchPath() const {
  // The copy is made while the lock is held, so the caller's string cannot change under a later
  // detection. It is empty as long as nothing has been found.
  std::lock_guard lock(recordMutex_);
  return appStoreLaunchPath_;
}
