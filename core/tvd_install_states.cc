// The desktop client's download in the process with administrator rights:
// the application description from the package service, then the
// package-install library, checked and loaded on a thread of its own.
#include <json/json.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "analytics_wrappers/event_names.h"
#include "analytics_wrappers/ingest_wrapper.h"
#include "analytics_wrappers/qev_wrapper.h"
#include "core/qfx_download_statistics.h"

#include "api/application_context.h"
#include "api/records/installer_errors.h"
#include "core/neighbours.h"
#include "core/qfx_library.h"
#include "core/workflow_manager.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/file_utils.h"
#include "nelvoutils/known_folders.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/string_utils.h"

namespace {

constexpr const char* kClass = "WorkflowManager";
constexpr const char* kSignatureSuffix = ".p7s";

// Adds the slash without looking at the folder: an empty folder gives "/name", a path at the
// system root. Callers have to rule out an empty folder where that matters.
std::string Join(const std::string& folder, const std::string& name) {
  return folder + "/" + name;
}

// A bare name gives "." and "/name" gives an empty text, which Join turns back into a path at the
// root.
std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The manager whose install thread runs: the library's callback has no
// argument of ours.
std::atomic<WorkflowManager*> g_installing{nullptr};

// Wall-clock time, which can be set back while an install runs; getElapsedTimeText allows for
// that.
int64_t NowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Fit for text between tags. Quotes are left as they are, so the result must not be used inside an
// attribute.
std::string EscapeXmlText(const std::string& text) {
  std::string escaped;
  for (char c : text) {
    if (c == '&')
      escaped += "&amp;";
    else if (c == '<')
      escaped += "&lt;";
    else if (c == '>')
      escaped += "&gt;";
    else
      escaped += c;
  }
  return escaped;
}

// An empty indentation makes the writer put the whole value on one line.
std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

}  // namespace

// Finds out what is to be installed and moves on to DOWNLOAD_AND_LOAD_QFX. Install sources 1 and 5
// need only the layout's products list; for the others the application description is downloaded
// and parsed into tvdApplication, which validateQFXLibrary and runLibraryInstall read later.
void WorkflowManager::handleDownloadTVDApplicationXml() {
  if (owner_.installSource == 1 || owner_.installSource == 5) {
    IAsyncProductInstallManager* async = owner_.getAsyncProductInstallManager();
    // No manager counts as no products, which leaves the client the full 100 in the weightage
    // below; a negative count means the list could not be read.
    const int32_t products = async ? async->parseProductsXml() : 0;
    if (products < 0) {
      // A layout that delivers products the run cannot read fails: it would install none.
      InstallerLog(nelvo::kLogError, kClass, "The layout's products list cannot be read");
      // Set before the error is raised, so that it cannot overwrite a state handleError may
      // choose.
      setCurrentState(DOWNLOAD_AND_LOAD_QFX);
      handleError(InstallerErrorCode::kFileCorrupted, false);
      return;
    }
    // Each product takes 10 from the client's share: three products leave it 70.
    if (IViewMediator* mediator = owner_.getViewMediator())
      mediator->updateTVDInstallWeightage(100 - 10 * products);
    setCurrentState(DOWNLOAD_AND_LOAD_QFX);
    syncWorkflowState();
    return;
  }
  std::string path;
  const bool downloaded = neighbours_.downloadApplicationsXml(path);
  // Kept even when the download failed.
  applicationXmlPath_ = path;
  if (!downloaded) {
    // The download raised its own error; after a retry this state runs again.
    InstallerLog(nelvo::kLogError, kClass, "Failed in  downloading application xml at path %s",
                 path.c_str());
    return;
  }
  InstallerLog(nelvo::kLogInfo, kClass, "Successfully downloaded application xml at path %s",
               path.c_str());
  // First of the fixed marks: 2 here, 5 once the library is loaded, then the library's own reports
  // fill the range from 5 to 100.
  setTVDProgress(2);
  // The parser answers 0 for success and 2 for a description without application nodes; other
  // values are taken as a file that could not be read.
  const int32_t parsed = neighbours_.parseApplicationInfoXML(tvdApplication, path);
  if (parsed == 0) {
    if (IMessageGateway* gateway = owner_.getMessageGateway())
      gateway->setTvdVersion(tvdApplication.tvdVersion);
    updateInstallWeightage(tvdApplication.totalAssetSize);
    setCurrentState(DOWNLOAD_AND_LOAD_QFX);
    syncWorkflowState();
    return;
  }
  InstallerLog(nelvo::kLogError, kClass,
               parsed == 2 ? "Failed to get application nodes in applicationInfo xml"
                           : "Failed in reading applicationInfo xml");
  setCurrentState(DOWNLOAD_AND_LOAD_QFX);
  // A description without nodes is blamed on the architecture if the process runs translated. The
  // same result in a native run, and every other failure, counts as a corrupted description.
  handleError(parsed == 2 && owner_.isRunningTranslated()
                  ? InstallerErrorCode::kInvalidArchitecture
                  : InstallerErrorCode::kCorruptedApplicationXml,
              false);
}

// Splits 100 points of progress between the client, the async part and the product, and sends them
// to the view. Without an in-app installer the client gets all 100, unless async install is
// supported: then nothing is sent and the view keeps its defaults.
void WorkflowManager::updateInstallWeightage(int64_t tvdSize) {
  InstallerLog(nelvo::kLogInfo, kClass, "Inside updateInstallWeightage, TVD Size : %ld",
               static_cast<long>(tvdSize));
  uint64_t tvd = 100;
  uint64_t async = 0;
  uint64_t product = 0;
  if (owner_.config.isInAppInstaller()) {
    const uint64_t productSize = static_cast<uint64_t>(owner_.config.getProductSize());
    // The fixed term keeps the divisor above zero even when both sizes are 0. Sizes must not be
    // negative, as the casts to unsigned would make them huge.
    const uint64_t total = productSize + static_cast<uint64_t>(tvdSize) + 145000000ULL;
    // With a client of 400000000 and a product of 455000000 bytes the total is 1000000000: the
    // client gets 40, async 14 (14.5 cut off) and the product the remaining 46. Taking the product
    // as the remainder makes the three add up to 100 despite the cut-off fractions.
    tvd = static_cast<uint64_t>(tvdSize) * 100 / total;
    async = 14500000000ULL / total;
    product = 100 - tvd - async;
    InstallerLog(nelvo::kLogInfo, kClass,
                 "Inside updateInstallWeightage, tvdWeightage : %lu, asyncWeightage : %lu, "
                 "productWeightage : %lu",
                 static_cast<unsigned long>(tvd), static_cast<unsigned long>(async),
                 static_cast<unsigned long>(product));
  } else {
    IAsyncProductInstallManager* manager = owner_.getAsyncProductInstallManager();
    if (manager && manager->isAsyncInstallSupported()) {
      InstallerLog(nelvo::kLogInfo, kClass,
                   "Inside updateInstallWeightage, installWeightage is default");
      return;
    }
  }
  Json::Value weightage(Json::objectValue);
  // The shares travel as texts, not as JSON numbers.
  weightage["tvdWeightage"] = std::to_string(tvd);
  weightage["asyncWeightage"] = std::to_string(async);
  weightage["productWeightage"] = std::to_string(product);
  if (IViewMediator* mediator = owner_.getViewMediator())
    mediator->updateInstallWeightage(CompactJson(weightage));
}

// The thread takes a plain function and one pointer, so the manager is passed as that pointer. It
// must outlive the thread.
void WorkflowManager::downloadThreadProc(void* self) {
  static_cast<WorkflowManager*>(self)->handleDownloadQFXState();
}

// Runs the download on a thread of its own, so the caller gets back at once and the state waits in
// DOWNLOADING_QFX. If no thread can be made, the same work is done here and the caller blocks
// until it ends.
void WorkflowManager::handleDownloadAndLoadQFX() {
  downloadThread_.join();  // an earlier attempt's thread has ended
  // The waiting state comes first: the thread may finish before create
  // returns, and its next state must not be overwritten.
  setCurrentState(DOWNLOADING_QFX);
  if (downloadThread_.create(&WorkflowManager::downloadThreadProc, this)) {
    InstallerLog(nelvo::kLogInfo, kClass, "QFX downloading in new thread");
    return;
  }
  InstallerLog(nelvo::kLogWarn, kClass, "failed to create a new install QFX thread.");
  // No thread is left to lead out of DOWNLOADING_QFX, so the state this step began with is put
  // back before the work runs here.
  setCurrentState(DOWNLOAD_AND_LOAD_QFX);
  handleDownloadQFXState();
}

void WorkflowManager::handleDownloadQFXState() {
  // No state is set on failure: where the run goes next is left to the error raised on the way.
  if (!validateQFXLibrary()) {
    InstallerLog(nelvo::kLogError, kClass,
                 "Inside handleDownloadQFXState, Failed in download or load QFX ");
    return;
  }
  // The library stays loaded, but the run does not move on to INSTALL_TVD while logs are being
  // collected.
  if (logCollectionRunning.load()) {
    InstallerLog(nelvo::kLogWarn, kClass,
                 "Inside handleDownloadQFXState, Lct Workflow in progress");
    return;
  }
  setTVDProgress(5);
  setCurrentState(INSTALL_TVD);
  syncWorkflowState();
}

// Picks a library file, then checks and loads it. Sources 1 and 5 take it from the bundle's
// resources folder; other runs take the machine's copy if it is at least as new as the package's
// version, and else download the package. Returns true only with the library loaded, which
// takeQFXStatus and runLibraryInstall need to find its functions.
bool WorkflowManager::validateQFXLibrary() {
  std::string candidate;
  if (owner_.installSource == 1 || owner_.installSource == 5) {
    std::string bundleFolder;
    NelvoUtils::GetKnownFolderPath(NelvoUtils::KnownFolder::kRunningBundleFolder, bundleFolder);
    candidate = Join(Join(bundleFolder, "resources"), QFXLibrary::kFileName);
  } else {
    const std::string temporary = owner_.getTempExtractionPath();
    if (temporary.empty()) {
      // Never a folder beside the system root: the download folder is
      // deleted before use.
      InstallerLog(nelvo::kLogError, kClass, "No temporary folder for the QFX download");
      handleError(InstallerErrorCode::kFileCreateError, false);
      return false;
    }
    const std::string folder = Join(temporary, "RUVID");
    // Emptied on every attempt, so files of an earlier one cannot be taken for this one's: a
    // leftover marker would spoil the count of markers below.
    NelvoUtils::FileUtils::DeleteDirectory(folder, true, nullptr, false, true);
    NelvoUtils::FileUtils::CreateDirectoryRecursive(folder, nullptr, false);

    const std::string machineCopy = MachineQFXLibraryPath();
    std::array<int64_t, 5> machineVersion{};
    std::array<int64_t, 5> packageVersion{};
    StringUtils::ParseVersion(tvdApplication.bootstrapperVersion, packageVersion);
    if (!NelvoUtils::FileUtils::PathExists(machineCopy)) {
      InstallerLog(nelvo::kLogInfo, kClass, "MachineQFXDLL not found at location: %s",
                   machineCopy.c_str());
    } else if (!NelvoUtils::FileUtils::GetDynamicLibraryVersion(machineCopy, machineVersion,
                                                                nullptr)) {
      InstallerLog(nelvo::kLogWarn, kClass,
                   "Failed to get the MachineQFXDLL version from location: %s",
                   machineCopy.c_str());
    } else if (CompareVersions(machineVersion, packageVersion) >= 0) {
      // The detached signature travels with the library it signs.
      const std::string copy = Join(folder, QFXLibrary::kFileName);
      const std::string signature = machineCopy + kSignatureSuffix;
      // A machine copy without a signature file is copied alone, and the load below judges it. A
      // signature that exists but cannot be copied is an error, since the library would arrive
      // without it.
      if (!NelvoUtils::FileUtils::CopyFile(machineCopy, copy, true, nullptr) ||
          (NelvoUtils::FileUtils::PathExists(signature) &&
           !NelvoUtils::FileUtils::CopyFile(signature, copy + kSignatureSuffix, true, nullptr))) {
        InstallerLog(nelvo::kLogError, kClass, "failed to copy qfx library from machine to %s",
                     copy.c_str());
        handleError(InstallerErrorCode::kFileCopyError, false);
        return false;
      }
      InstallerLog(nelvo::kLogInfo, kClass, "QFX dll is latest on machine");
      candidate = copy;
    }

    // Still empty if the machine has no copy, its version could not be read, or it is older than
    // the package, such as 5.1 against 5.2.
    if (candidate.empty()) {
      if (!neighbours_.downloadPackage(tvdApplication.bootstrapperManifestUrl, folder)) {
        InstallerLog(nelvo::kLogError, kClass, "Failed in download QFX ");
        return false;
      }
      std::vector<std::string> markers;
      NelvoUtils::FileUtils::GetFilesWithExtension(folder, "qfxx", markers, true);
      // A single .qfxx file shows which folder holds the library: with "x/a.qfxx" it is looked for
      // in "x". With none, or with several, the download folder itself is used.
      candidate = Join(markers.size() == 1 ? FolderOf(markers[0]) : folder, QFXLibrary::kFileName);
    }
  }

  // The chain is read from the sealed copy that is then loaded: the bytes
  // checked are the bytes loaded.
  std::string chain;
  // Each failure raises its own error, so the cases can be told apart later. None of them is
  // offered for retry.
  switch (qfxLibrary_.load(candidate, chain)) {
    case QFXLibrary::LoadResult::kNoChain:
      InstallerLog(nelvo::kLogError, kClass, "could not get the CANameChain of the library %s",
                   candidate.c_str());
      handleError(InstallerErrorCode::kFileCorrupted, false);
      return false;
    case QFXLibrary::LoadResult::kNotMaker:
      InstallerLog(nelvo::kLogError, kClass,
                   "QFX Validation Failed:Process certificate didnt match to Talvo certificate! "
                   "CANameChain: %s",
                   chain.c_str());
      handleError(InstallerErrorCode::kQFXValidationFailure, false);
      return false;
    // Reached after the certificate check has passed, hence the log line. The error code is the
    // generic one, so the detail text names the cause.
    case QFXLibrary::LoadResult::kLoadFailed:
      InstallerLog(nelvo::kLogInfo, kClass, "QFX validation successful");
      setErrorDetail("QFXLoadFailure");
      handleError(InstallerErrorCode::kGeneric, false);
      return false;
    case QFXLibrary::LoadResult::kLoaded:
      break;
  }
  InstallerLog(nelvo::kLogInfo, kClass, "QFX validation successful");
  return true;
}

// Starts the install on its own thread. installThreadActive_ is set before the thread is made and
// cleared by the trampoline when the work is done, so it tells whether an install still runs.
void WorkflowManager::StartInstallWorkflow() {
  if (installThreadActive_.load()) {
    InstallerLog(nelvo::kLogWarn, kClass, "StartInstallWorkflow: thread (%lu) is already running",
                 static_cast<unsigned long>(installThread_.getHandle()));
    setErrorDetail("InstallThreadRunning");
    handleError(InstallerErrorCode::kGeneric, false);
    // Set after the error is raised, unlike elsewhere: an install is still running, so the run has
    // to stay in its waiting state whatever handleError chose.
    setCurrentState(INSTALLING_TVD);
    syncWorkflowState();
    return;
  }
  installThread_.join();  // an earlier install's thread has ended
  // The waiting state comes first: the thread may end before create returns.
  installThreadActive_.store(true);
  setCurrentState(INSTALLING_TVD);
  if (!installThread_.create(&WorkflowManager::installThreadTrampoline, this)) {
    // The trampoline never ran, so the flag has to be cleared here; left set, it would turn away
    // every later start.
    installThreadActive_.store(false);
    InstallerLog(nelvo::kLogWarn, kClass, "failed to create a new install workflow thread.");
    setErrorDetail("InstallThreadCreationFailure");
    handleError(InstallerErrorCode::kGeneric, false);
    // Replaces INSTALLING_TVD, which no thread would ever lead out of, and comes after handleError
    // so that the run ends.
    setCurrentState(TERMINATE_ZEQ);
  }
  syncWorkflowState();
}

void WorkflowManager::installThreadTrampoline(void* self) {
  auto* manager = static_cast<WorkflowManager*>(self);
  manager->installThreadProc();
  // Cleared last, after installThreadProc has set and synced the next state. For a short while the
  // new state can be seen with the flag still set.
  manager->installThreadActive_.store(false);
}

// Each copy has its own allocation, so the returned reference and the text pointers taken from it
// stay good while the list grows. Copies pile up during an install, because the library may still
// hold pointers into an earlier one; the next runLibraryInstall drops them.
const IApplicationContext::ProxyCredentials& WorkflowManager::keepProxyCopy() {
  auto copy = std::make_unique<IApplicationContext::ProxyCredentials>(owner_.getProxyCredentials());
  std::lock_guard lock(proxyCopiesMutex_);
  proxyCopies_.push_back(std::move(copy));
  return *proxyCopies_.back();
}

// Changes this one field of the shared record. Passing the record on is a separate step,
// syncWorkflowState, which callers add where the stage has to be known outside.
void WorkflowManager::setQuitStage(int32_t stage) {
  modifySharedState([stage](WorkflowSharedState& record) { record.quitStage = stage; });
}

// A code without a name is given as its number, so 7 becomes "7" and reports never carry an empty
// name.
std::string WorkflowManager::getQFXStatusName(int32_t code) {
  std::string name = QEVWrapper::getInstance()->getStatusName(code);
  return name.empty() ? std::to_string(code) : name;
}

// Only kInstallEnd measures from the start of the install; any other name, kDownloadFatalError
// included, measures from the start of the download. An elapsed 12345 ms gives "12345" or, in
// seconds, "12".
std::string WorkflowManager::getElapsedTimeText(const std::string& eventName, bool inMilliseconds) {
  const int64_t start =
      eventName == EventName::kInstallEnd ? installStartTime_.load() : downloadStartTime_.load();
  const int64_t now = NowMilliseconds();
  // Empty if the start was never recorded, or lies in the future because the clock was set back.
  if (start == 0 || start > now)
    return "";
  const int64_t elapsed = now - start;
  return std::to_string(inMilliseconds ? elapsed : elapsed / 1000);
}

// Fetches the library's status XML, hands it to the analytics wrapper, lets ingest add its data to
// `params` and returns the summary made from it. The result is empty if the library lacks a
// function or gives no text.
std::string WorkflowManager::takeQFXStatus(std::map<std::string, std::string>& params) {
  auto getStatus = qfxLibrary_.function<QFXGetInstallStatus>("qfx_getInstallStatus");
  auto freeString = qfxLibrary_.function<QFXFreeString>("qfx_freeString");
  // Both or neither: a text the library made is given back to it.
  if (getStatus == nullptr || freeString == nullptr)
    return "";
  char* xml = nullptr;
  getStatus(&xml);
  if (xml == nullptr)
    return "";
  // Copied before the library takes its text back; `xml` must not be read after that.
  const std::string status = xml;
  freeString(&xml);
  QEVWrapper::getInstance()->setQFXStatusXml(status);
  std::string summary;
  IngestWrapper::getInstance()->addQFXStatusData(status, params, summary);
  return summary;
}

// Runs the library to its end and sorts the outcome: cancelled, failed, reported done but no
// client found, installed, or already current. The order of the tests matters, as a confirmed quit
// wins over any status, and the check for the client comes before either success is accepted. Each
// outcome sets a state or raises a fatal error, and the sync at the end passes it on.
void WorkflowManager::installThreadProc() {
  // Nothing in this installer switches its effective user; kept as a guard.
  if (geteuid() != 0 && geteuid() != getuid()) {
    InstallerLog(nelvo::kLogInfo, kClass, "Mismatch in euid: %d and uid:%d",
                 static_cast<int>(geteuid()), static_cast<int>(getuid()));
    if (seteuid(getuid()) != 0)
      InstallerLog(nelvo::kLogError, kClass, "Failed to set the effective user id");
  }
  InstallerLog(nelvo::kLogInfo, kClass, "Installing latest Talvo Vandry");
  setQuitStage(QUIT_STAGE_NONE);
  const int32_t status = runLibraryInstall();
  // Stored for every outcome at first; the branch for a current client puts it back to 0.
  setExitCode(status);
  IngestWrapper* ingest = IngestWrapper::getInstance();
  const std::string statusName = getQFXStatusName(status);
  const std::string percent = std::to_string(progressState().percent);
  const std::string workflowName = ingest->getInstallWorkflowName();
  // The start time is set when the library reports kQFXInstallStarted. Without that report no
  // start event was sent, so ingest gets no end, cancel or error event for the install either.
  const bool installStarted = installStartTime_.load() != 0;
  std::map<std::string, std::string> params = {{EventField::kValue, percent}};
  // Quantity is the install time in milliseconds, total time the seconds since the download began.
  // Where takeQFXStatus also fills `params`, this runs after it, so these values win over entries
  // of the same name.
  auto addTimes = [this, &params] {
    params[EventField::kTransactionProduct] = "install";
    params[EventField::kTransactionQuantity] = getElapsedTimeText(EventName::kInstallEnd, true);
    params[EventField::kTotalTime] = getElapsedTimeText(EventName::kDownloadEnd, false);
  };

  // A confirmed quit is treated as a cancel even if the library finished and reported success.
  if (status == kQFXStatusCancelled || sharedState().quitConfirmed) {
    InstallerLog(nelvo::kLogError, kClass, "Installation of TVD is cancelled");
    addTimes();
    if (installStarted)
      ingest->sendErrorEvent("", workflowName, "cancel", status, "install", statusName, 0, params);
    setCurrentState(TERMINATE_ZEQ);
  } else if (status != kQFXStatusInstalled && status != kQFXStatusCurrent) {
    InstallerLog(nelvo::kLogError, kClass, "The library ended the installation with status %d (%s)",
                 static_cast<int>(status), statusName.c_str());
    const std::string summary = takeQFXStatus(params);
    QEVWrapper::getInstance()->sendInstallFatalErrorEvent(statusName);
    addTimes();
    if (installStarted) {
      // The status name stands in when the library gave no summary.
      ingest->sendErrorEvent(EventName::kInstallFatalError, workflowName, "error", status,
                             "install", summary.empty() ? statusName : summary, 0, params);
    }
    raiseFatalError(status);
  } else if (!IsInstalledClientThere()) {
    // The library's word is not enough: a run that ends in success must
    // leave a client the next run can launch.
    InstallerLog(nelvo::kLogError, kClass,
                 "The library reported status %d, but the desktop client is not at %s",
                 static_cast<int>(status), InstalledClientExecutablePath().c_str());
    setErrorDetail("TVDMissingAfterInstall");
    takeQFXStatus(params);
    QEVWrapper::getInstance()->sendInstallFatalErrorEvent(statusName);
    addTimes();
    if (installStarted) {
      // Sent with the generic code, not with the library's status, since that status claims
      // success.
      ingest->sendErrorEvent(EventName::kInstallFatalError, workflowName, "error",
                             InstallerErrorCode::kGeneric, "install", "TVDMissingAfterInstall", 0,
                             params);
    }
    raiseFatalError(InstallerErrorCode::kGeneric);
  } else if (status == kQFXStatusInstalled) {
    takeQFXStatus(params);
    QEVWrapper::getInstance()->sendInstallEndEvent();
    addTimes();
    if (installStarted)
      ingest->sendEvent(EventName::kInstallEnd, workflowName, "install", "end", percent, params);
    InstallerLog(nelvo::kLogInfo, kClass, "TVD installation is completed successfully");
    setCurrentState(POST_TVD_INSTALL_ADMIN);
  } else {
    // A current desktop client is a success: the run's code stays 0.
    InstallerLog(nelvo::kLogInfo, kClass, "VDD update not available");
    // Exit code and the mark that nothing was installed change in one step, so no reader of the
    // record sees one without the other.
    modifySharedState([](WorkflowSharedState& record) {
      record.exitCode = 0;
      record.tvdInstallPerformed = 0;
    });
    setCurrentState(POST_TVD_INSTALL_ADMIN);
  }
  syncWorkflowState();
}

// Hands the request to the library and blocks until the install ends; meanwhile the library
// reports through qfxProgressCallback. Returns the library's status.
int32_t WorkflowManager::runLibraryInstall() {
  {
    std::lock_guard lock(proxyCopiesMutex_);
    proxyCopies_.clear();  // no install thread runs: nothing points at them
  }
  const IApplicationContext::ProxyCredentials& proxy = keepProxyCopy();
  QFXInstallRequest request{};
  request.installSource = owner_.installSource;
  request.callback = &WorkflowManager::qfxProgressCallback;
  // Points into tvdApplication, not at a copy, so that text must not change while the install
  // runs.
  request.applicationNode = tvdApplication.tvdApplicationXml.c_str();
  request.proxyUserName = proxy.userName.c_str();
  request.proxyPassword = proxy.password.c_str();

  // Set before the library starts, since its first report may come at once. There is one such
  // pointer for the process, so two installs cannot run side by side.
  g_installing.store(this);
  int32_t word = 0;
  // The result if the library lacks the function: nothing is started, and the detail "InvalidQFX"
  // says why.
  int32_t status = 1;
  std::string sourcePath;
  if (owner_.installSource == 1 && owner_.commandLine.getArgumentValue("sourcePath", sourcePath)) {
    // The path comes from the command line and may hold characters such as an ampersand, which
    // would break the XML if they were not escaped.
    const std::string data =
        "<data><sourcePath>" + EscapeXmlText(sourcePath) + "</sourcePath></data>";
    InstallerLog(nelvo::kLogInfo, kClass, "Passing sourcePath information to QFX");
    InstallerLog(nelvo::kLogInfo, kClass, "Inside InstallThreadProc. Passing dataXML to QFX: %s",
                 data.c_str());
    auto start = qfxLibrary_.function<QFXStartWorkflowWithData>("qfx_startWorkflowWithData");
    if (start == nullptr)
      setErrorDetail("InvalidQFX");
    else
      status = start(&request, data.c_str(), &word);
  } else {
    auto start = qfxLibrary_.function<QFXStartWorkflow>("qfx_startWorkflow");
    if (start == nullptr)
      setErrorDetail("InvalidQFX");
    else
      status = start(&request, &word);
  }
  // A report that comes after this finds no manager and gets kQFXAnswerNoRecord.
  g_installing.store(nullptr);
  return status;
}

// The library calls a plain function, so the manager is looked up in g_installing instead of being
// passed in.
int32_t WorkflowManager::qfxProgressCallback(QFXProgressRecord* record) {
  WorkflowManager* manager = g_installing.load();
  if (manager == nullptr || record == nullptr)
    return kQFXAnswerNoRecord;
  return manager->handleQFXProgress(record);
}

// Answers one report of the library. A quit or retry stage left in the shared record is settled
// first, and may answer at once; then the report's kind drives the analytics, a nonzero status
// raises an error, and what remains moves the progress bar. The return value tells the library
// whether to go on, hold, retry or stop.
int32_t WorkflowManager::handleQFXProgress(QFXProgressRecord* record) {
  if (record == nullptr)
    return kQFXAnswerNoRecord;
  switch (sharedState().quitStage) {
    case QUIT_STAGE_PROMPT_UP:
      if (record->kind != kQFXProgress)
        return kQFXAnswerHold;  // a report still moves the bar below
      break;
    // The stage is reset before answering, so one answer from the user serves one report and not
    // the next ones too.
    case QUIT_STAGE_CONTINUE:
      setQuitStage(QUIT_STAGE_NONE);
      syncWorkflowState();
      return kQFXAnswerContinue;
    case QUIT_STAGE_QUITTING:
      // Progress reports pass through to the code below; the stop, and the reset of the stage,
      // wait for the next report of another kind.
      if (record->kind != kQFXProgress) {
        setQuitStage(QUIT_STAGE_NONE);
        syncWorkflowState();
        return kQFXAnswerStop;
      }
      break;
    case QUIT_STAGE_RETRY_DOWNLOAD:
      setQuitStage(QUIT_STAGE_NONE);
      // Credentials are replaced only if the proxy asked for them; after other failures the
      // library retries with those it has.
      if (record->status == kQFXStatusProxyAuthentication) {
        // Fresh copies the library may read while the context's texts change.
        const IApplicationContext::ProxyCredentials& proxy = keepProxyCopy();
        record->proxyUserName = proxy.userName.c_str();
        record->proxyPassword = proxy.password.c_str();
      }
      syncWorkflowState();
      return kQFXAnswerRetry;
    default:
      break;
  }

  QEVWrapper* qev = QEVWrapper::getInstance();
  IngestWrapper* ingest = IngestWrapper::getInstance();
  const std::string workflowName = ingest->getInstallWorkflowName();
  // The percentage shown before this report, as the bar is moved only at the end.
  const std::string percent = std::to_string(progressState().percent);
  switch (record->kind) {
    case kQFXDownloadStarted:
      setQuitStage(QUIT_STAGE_DOWNLOAD_STARTED);
      // Stored before any event goes out, because the times in later events are counted from it.
      downloadStartTime_.store(NowMilliseconds());
      syncWorkflowState();
      qev->sendDownloadStartEvent();
      ingest->sendEvent(EventName::kDownloadStart, workflowName, "download", "start", percent, {});
      // Set once the start event is sent: the end and failure reports to ingest depend on it, so
      // neither goes out without a start.
      downloadStarted_.store(true);
      return kQFXAnswerGoOn;
    case kQFXDownloadEnded: {
      setQuitStage(6);
      syncWorkflowState();
      const DownloadStatistics statistics = DownloadStatisticsFromRecord(*record);
      qev->sendDownloadEndEvent(&statistics);
      const IngestWrapper::EventParams params = {
          {EventField::kTransactionProduct, "download"},
          {EventField::kTransactionQuantity, getElapsedTimeText(EventName::kDownloadEnd, true)}};
      if (downloadStarted_.load())
        ingest->sendEvent(EventName::kDownloadEnd, workflowName, "download", "end", percent,
                          params);
      return kQFXAnswerGoOn;
    }
    case kQFXDownloadFailed: {
      setQuitStage(6);
      syncWorkflowState();
      const std::string name = getQFXStatusName(record->status);
      const std::string secondary = getQFXStatusName(record->secondaryStatus);
      // A cancelled download is reported as "cancel" and not as an error.
      const bool cancelled = record->status == kQFXStatusCancelled;
      const IngestWrapper::EventParams params = {
          {EventField::kValue, percent},
          {EventField::kTransactionProduct, "download"},
          {EventField::kTransactionQuantity,
           getElapsedTimeText(EventName::kDownloadFatalError, true)}};
      const DownloadStatistics statistics = DownloadStatisticsFromRecord(*record);
      qev->sendDownloadFatalErrorEvent(name, secondary, cancelled, &statistics);
      if (downloadStarted_.load()) {
        ingest->sendErrorEvent(EventName::kDownloadFatalError, workflowName,
                               cancelled ? "cancel" : "error", record->status, "download", name,
                               record->secondaryStatus, params);
      }
      // The library is told to go on even though the download failed: no error is raised and no
      // prompt shown for this kind of report.
      return kQFXAnswerGoOn;
    }
    case kQFXInstallStarted:
      qev->sendInstallStartEvent();
      installStartTime_.store(NowMilliseconds());
      ingest->sendEvent(EventName::kInstallStart, workflowName, "install", "start", percent, {});
      // Leaves the switch instead of answering, unlike the download kinds, so a status in this
      // same report is still handled below.
      break;
    default:
      break;
  }

  if (record->status != 0) {
    // Without a window nobody answers a prompt: the install stops.
    const bool retry = record->retryAllowed != 0;
    // With retry allowed, a windowed run holds for the user's answer and a silent one stops.
    // Without retry both stop.
    const bool hold = retry && !owner_.isSilent;
    // Held before the dialog shows, so an answer that comes at once is kept.
    if (hold)
      setQuitStage(QUIT_STAGE_PROMPT_UP);
    handleError(record->status, retry);
    return hold ? kQFXAnswerHold : kQFXAnswerStop;
  }
  // A report without an error clears the exit code that an earlier failure, since retried, may
  // have left.
  setExitCode(0);
  syncWorkflowState();
  // Maps the library's 0 to 100 onto 5 to 100, as the first 5 are used up before it starts: 0
  // gives 5, 40 gives 43 and 100 gives 100.
  setTVDProgress(static_cast<int32_t>(record->overallPercent * 95 / 100 + 5));
  return kQFXAnswerGoOn;
}

// Finishes the part that needs administrator rights: launches the install helper for windowed
// runs, installs the layout's products for sources 1 and 5, then hands over to the parent.
void WorkflowManager::handlePostTVDInstallAdmin() {
  if (!owner_.isSilent && !owner_.isRvkMode) {
    // The launcher may be unset, which counts as a failed launch. A failure is marked in the
    // shared record and logged, but the client is already installed, so the run goes on.
    if (!neighbours_.launchInstallHelper ||
        !neighbours_.launchInstallHelper(installHelperBridge.load(),
                                         owner_.installHelperPipeName)) {
      modifySharedState([](WorkflowSharedState& record) { record.installHelperLaunched = 0; });
      InstallerLog(nelvo::kLogError, kClass, "Failed to launch Install Helper");
    }
  }
  setTVDProgress(100);
  if (owner_.installSource == 1 || owner_.installSource == 5) {
    IAsyncProductInstallManager* async = owner_.getAsyncProductInstallManager();
    // A missing manager counts as a failed install.
    const bool installed = async != nullptr && async->installAsyncProducts();
    // A silent run ends here: its result is the run's, unless the run was
    // cancelled meanwhile (its next step quits).
    if (cancelRequested())
      return;
    // Only a silent run fails here; with a window the run moves on even if the products were not
    // installed.
    if (!installed && owner_.isSilent) {
      setErrorDetail("AsyncProductInstallFailed");
      handleError(InstallerErrorCode::kGeneric, false);
      return;
    }
  }
  setCurrentState(POST_TVD_INSTALL_PARENT);
  // Synced before the child changes its own state: the parent has to receive
  // POST_TVD_INSTALL_PARENT. Setting TERMINATE_ZEQ first would pass that on instead.
  syncWorkflowState();
  if (owner_.isChild)
    setCurrentState(TERMINATE_ZEQ);  // the parent goes on from there
}
