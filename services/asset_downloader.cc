/*
 * Runs blocking downloads through a table of package download manager functions. Both kinds take
 * the same path: load the table, set the logger, fill an initiator record, create an instance,
 * then init, start and poll it until it stops or is told to end. Failures are turned into
 * installer error codes and handed to the workflow, whereas a cancelled download reports nothing.
 * Progress comes back separately, through handleClientAction() on the client named in the record.
 */
#include "services/asset_downloader.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <utility>

#include "api/application_context.h"
#include "installer_helpers/platform_name.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/file_utils.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/os_utils.h"
#include "pdm/pdm_logger.h"
#include "platform/timing.h"

namespace pdm = talvo::PackageDownloadManager;

namespace {

constexpr char kClass[] = "AssetDownloader";
constexpr char kApplicationsXml[] = "applications.xml";
constexpr platform::Timing::Nominal kPollPeriod{100};

const AssetDownloader::Functions kRealFunctions = AssetDownloader::RealFunctions();
// Points at the real table or at one a test owns. Only the pointer is kept, so a test's table must
// outlive every download that uses it.
std::atomic<const AssetDownloader::Functions*> gFunctions{&kRealFunctions};

// Completed counts as stopped as well. The state only ends the polling; success is judged by the
// error code.
bool IsStopped(int32_t state) {
  return state == pdm::kPdmStateStoppedRetryable || state == pdm::kPdmStateStoppedFatal ||
         state == pdm::kPdmStateCompleted;
}

// Reports a download that could not start: installer error 1, no retry.
void ReportStartFailure(IApplicationContext* context, const char* detail) {
  // Without a context or a workflow there is nobody to tell, and the failure shows only in the
  // caller's return value.
  if (IWorkflowManager* workflow = context ? context->getWorkflowManager() : nullptr) {
    // The detail goes in before handleError(), so it is already set when the error is handled.
    if (detail)
      workflow->setErrorDetail(detail);
    workflow->handleError(1, false);
  }
}

void ReportDownloadFailure(IApplicationContext* context, const pdm::PDMErrorInfo& error) {
  // Unlike a failed start, the code is translated and the manager's record decides whether a retry
  // is allowed.
  if (IWorkflowManager* workflow = context ? context->getWorkflowManager() : nullptr)
    workflow->handleError(AssetDownloader::getInstallerErrorCode(error.errorCode),
                          error.isRetryable);
}

// The instance goes on every path.
class Instance {
 public:
  explicit Instance(const AssetDownloader::Functions& functions) : functions_(functions) {
    functions_.create(&pdm_);
  }
  // Runs after a failed init or start too, and also when polling is broken off, where it is what
  // cancels the download.
  ~Instance() { functions_.destroy(&pdm_); }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;
  pdm::PackageDownloadManager** handle() { return &pdm_; }

 private:
  // A reference, not a copy: the table has to live as long as the instance.
  const AssetDownloader::Functions& functions_;
  pdm::PackageDownloadManager* pdm_ = nullptr;
};

// Fills in what both downloads share; the workflow kind, the URLs and the limits are left to the
// caller.
pdm::PDMInitiatorData NewInitiator(IApplicationContext* context, AssetDownloader* client) {
  pdm::PDMInitiatorData initiator;
  initiator.validateSignature = false;
  initiator.client = client;
  if (context) {
    const IApplicationContext::ProxyCredentials proxy = context->getProxyCredentials();
    // The user name decides: a password without one is ignored.
    if (!proxy.userName.empty()) {
      initiator.preferences.proxyUserName = proxy.userName;
      initiator.preferences.proxyPassword = proxy.password;
    }
  }
  return initiator;
}

void SetPdmLogger(IApplicationContext* context) {
  pdm::PDMLogger::getInstance().setLogger(context ? context->getLogger() : nullptr, "Bootstrapper");
}

}  // namespace

AssetDownloader::Functions AssetDownloader::RealFunctions() {
  // The order must match the fields of Functions. Create and destroy have the same type, so
  // swapping them would still compile.
  return Functions{&pdm::createPackageDownloadManager,   &pdm::initPackageDownloadManager,
                   &pdm::startPackageDownloadManager,    &pdm::getPackageDownloadManagerStatus,
                   &pdm::getPackageDownloadManagerError, &pdm::destroyPackageDownloadManager};
}

void AssetDownloader::SetFunctionsForTesting(const Functions* functions) {
  // A download already running keeps the table it loaded at its start.
  gFunctions.store(functions ? functions : &kRealFunctions);
}

std::string AssetDownloader::buildPackageServiceUrl() {
  IApplicationContext* context = IApplicationContext::getInstance();
  // Ordered by key in byte order; equal keys keep the order they were added in.
  std::multimap<std::string, std::string> pairs;
  // Only the order among equal keys matters here, as the map sorts the rest. The query comes out
  // as name=Vandry, name=RUVID, then name=DUZIV if enabled, osVersion, platform and version.
  pairs.emplace("name", "Vandry");
  pairs.emplace("name", "RUVID");
  IFeaturesData* features = context ? context->getFeaturesData() : nullptr;
  if (features && features->enableLCT.load())
    pairs.emplace("name", "DUZIV");
  OSVersion version;
  std::string versionText;
  // If the version cannot be read, the text stays empty and the pair is left out.
  if (GetCurrentOSVersion(version))
    GetOSVersionStringFromOSVersion(version, versionText);
  if (!versionText.empty())
    pairs.emplace("osVersion", versionText);
  pairs.emplace("platform", getPlatformName());
  if (context && !context->tvdVersion.empty())
    pairs.emplace("version", context->tvdVersion);

  // Without a context the base is empty and the result is just the query, beginning with "?".
  std::string url = context ? context->config.getPackageServiceUrl() : std::string();
  bool first = true;
  for (const auto& [key, value] : pairs) {
    url += first ? "?" : "&";
    url += key + "=" + value;
    first = false;
  }
  InstallerLog(nelvo::kLogInfo, kClass, "The resolved URL for package service is %s", url.c_str());
  return url;
}

bool AssetDownloader::downloadApplicationsXml(std::string& path) {
  IApplicationContext* context = IApplicationContext::getInstance();
  // Loaded once, so create, init, start and destroy all come from the same table even if it is
  // replaced meanwhile.
  const Functions& functions = *gFunctions.load();
  SetPdmLogger(context);
  pdm::PDMInitiatorData initiator = NewInitiator(context, this);
  // Declared after the initiator and therefore destroyed before it. The instance is also gone
  // before this call returns, while the client it was given still exists.
  Instance instance(functions);
  initiator.workflowKind = pdm::kWorkflowSingleFile;
  initiator.initiatorUrl = buildPackageServiceUrl();
  initiator.operationUrl = context ? context->getTempExtractionPath() : std::string();
  initiator.targetFileName = kApplicationsXml;
  initiator.preferences.singleStreamDownload = true;
  initiator.preferences.maxSingleStreamBytes = pdm::kDocumentMaxBytes;
  initiator.preferences.minSingleStreamBytesPerMinute = pdm::kDocumentMinBytesPerMinute;

  // Without a temporary folder there is no path, and nothing is deleted
  // beside the process's working folder.
  path = initiator.operationUrl;
  if (NelvoUtils::FileUtils::AppendPathComponent(path, kApplicationsXml))
    NelvoUtils::FileUtils::DeleteFile(path);

  // Start is skipped when init fails. Both cases are reported alike, without a detail.
  if (functions.init(instance.handle(), initiator) != 0 ||
      functions.start(instance.handle()) != 0) {
    ReportStartFailure(context, nullptr);
    return false;
  }
  pdm::PDMStatus status;
  pdm::PDMErrorInfo error;
  // A cancelled download returns false with no error reported, since ending it was asked for.
  if (poll(functions, instance.handle(), false, nullptr, status, error) == Polled::kTerminated)
    return false;
  functions.getError(instance.handle(), error);
  // The completed state alone does not mean success; only an empty error record does.
  if (error.errorCode == pdm::kPdmNoError)
    return true;
  ReportDownloadFailure(context, error);
  return false;
}

bool AssetDownloader::downloadPackage(const std::string& manifestUrl,
                                      const std::string& targetFolder) {
  // With no stop flag, only the run's terminate flag can end the download early.
  return downloadPackage(manifestUrl, targetFolder, nullptr);
}

bool AssetDownloader::downloadPackage(const std::string& manifestUrl,
                                      const std::string& targetFolder,
                                      const std::atomic<bool>* stop) {
  IApplicationContext* context = IApplicationContext::getInstance();
  const Functions& functions = *gFunctions.load();
  SetPdmLogger(context);
  pdm::PDMInitiatorData initiator = NewInitiator(context, this);
  Instance instance(functions);
  initiator.workflowKind = pdm::kWorkflowPackageFromManifestUrl;
  initiator.initiatorUrl = manifestUrl;
  initiator.operationUrl = targetFolder;

  // Init and start are checked apart here, so that the log and the error detail say which of them
  // failed.
  if (functions.init(instance.handle(), initiator) != 0) {
    InstallerLog(nelvo::kLogError, kClass, "Failed to initialize RUVID asset downloader");
    ReportStartFailure(context, "RUVIDDownloadInitFailure");
    return false;
  }
  if (functions.start(instance.handle()) != 0) {
    InstallerLog(nelvo::kLogError, kClass, "Failed to start RUVID asset download");
    ReportStartFailure(context, "RUVIDDownloadFailure");
    return false;
  }
  pdm::PDMStatus status;
  pdm::PDMErrorInfo error;
  if (poll(functions, instance.handle(), true, stop, status, error) == Polled::kTerminated)
    return false;
  // The record is the one poll() read in its last turn.
  if (error.errorCode == pdm::kPdmNoError)
    return true;
  ReportDownloadFailure(context, error);
  return false;
}

AssetDownloader::Polled AssetDownloader::poll(const Functions& functions,
                                              pdm::PackageDownloadManager** instance,
                                              bool isPackage, const std::atomic<bool>* stop,
                                              pdm::PDMStatus& status, pdm::PDMErrorInfo& error) {
  IApplicationContext* context = IApplicationContext::getInstance();
  for (;;) {
    // The status is read before the error, so once a stopped state is seen, the error record is at
    // least as recent. In the reverse order, a stop could be paired with an error read before it
    // happened.
    functions.getStatus(instance, status);
    functions.getError(instance, error);
    // Checked before the two flags: a download that has stopped is reported as finished even if
    // termination was requested in the same turn.
    if (IsStopped(status.state)) {
      if (isPackage && status.state == pdm::kPdmStateStoppedRetryable)
        InstallerLog(nelvo::kLogError, kClass,
                     "PDM paused with error in downloading QFX with error %d", error.errorCode);
      else if (isPackage && status.state == pdm::kPdmStateStoppedFatal)
        InstallerLog(nelvo::kLogError, kClass,
                     "PDM stopped with fatal error in downloading QFX with error %d",
                     error.errorCode);
      else if (isPackage)
        InstallerLog(nelvo::kLogInfo, kClass,
                     "PDM completed with error in downloading QFX with error %d", error.errorCode);
      return Polled::kFinished;
    }
    if (context && context->terminate.load()) {
      InstallerLog(nelvo::kLogInfo, kClass, "The run ends: the download is cancelled");
      // Nothing is cancelled here; that happens when the caller returns and its Instance is
      // destroyed.
      return Polled::kTerminated;
    }
    if (stop && stop->load()) {
      InstallerLog(nelvo::kLogInfo, kClass, "The caller stops: the download is cancelled");
      return Polled::kTerminated;
    }
    // A flag set during this sleep is noticed only in the next turn, so ending takes up to about
    // one period.
    platform::Timing::Sleep(kPollPeriod);
  }
}

int32_t AssetDownloader::getInstallerErrorCode(int32_t pdmErrorCode) {
  switch (pdmErrorCode) {
    case 0:
      return 0;
    case -3:
      return 214;
    case -4:
      return 213;
    case -8:
      return 212;
    case -10:
      return 211;
    case -15:
      return 210;
    case -20:
      return 209;
    case -30:
      return 208;
    case -45:
      return 207;
    case -50:
      return 206;
    case -60:
      return 205;
    case -190:
      return 204;
    case -220:
      return 203;
    case -230:
      return 46;
    // Codes not listed above, positive ones included, all become 201. For example, -3 gives 214
    // and -230 gives 46, but -5 gives 201.
    default:
      return 201;
  }
}

int32_t AssetDownloader::handleClientAction(int32_t* actionKind, void* record,
                                            uint32_t recordSize) {
  // A null kind or record, or a record too short for one number, is passed over without an error.
  if (actionKind && *actionKind == pdm::kPdmActionProgress && record &&
      recordSize >= sizeof(int32_t)) {
    const int32_t progress = static_cast<const pdm::PDMStatus*>(record)->progress;
    std::printf("Progress of PDM is %d\n", progress);
    // Flushed at once, because output to a pipe is buffered and a reader would otherwise see the
    // progress late.
    std::fflush(stdout);
  }
  return 0;
}
