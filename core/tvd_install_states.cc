// The desktop client's download in the process with administrator rights:
// the application description from the package service, then the
// package-install library, checked and loaded on a thread of its own.
#include <json/json.h>

#include <array>
#include <string>
#include <vector>

#include "core/api/application_context.h"
#include "core/neighbours.h"
#include "core/qfx_library.h"
#include "core/records/installer_errors.h"
#include "core/workflow_manager.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/file_utils.h"
#include "nelvoutils/known_folders.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/string_utils.h"

namespace {

constexpr const char* kClass = "WorkflowManager";
constexpr const char* kSignatureSuffix = ".p7s";

std::string Join(const std::string& folder, const std::string& name) {
  return folder + "/" + name;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string CompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

}  // namespace

void WorkflowManager::handleDownloadTVDApplicationXml() {
  if (owner_.installSource == 1 || owner_.installSource == 5) {
    IAsyncProductInstallManager* async = owner_.getAsyncProductInstallManager();
    const int32_t products = async ? async->parseProductsXml() : 0;
    if (IViewMediator* mediator = owner_.getViewMediator())
      mediator->updateTVDInstallWeightage(100 - 10 * products);
    setCurrentState(DOWNLOAD_AND_LOAD_QFX);
    syncWorkflowState();
    return;
  }
  std::string path;
  const bool downloaded = neighbours_.downloadApplicationsXml(path);
  applicationXmlPath_ = path;
  if (!downloaded) {
    // The download raised its own error; after a retry this state runs again.
    InstallerLog(nelvo::kLogError, kClass, "Failed in  downloading application xml at path %s",
                 path.c_str());
    return;
  }
  InstallerLog(nelvo::kLogInfo, kClass, "Successfully downloaded application xml at path %s",
               path.c_str());
  setTVDProgress(2);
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
  handleError(parsed == 2 && owner_.isRunningTranslated()
                  ? InstallerErrorCode::kInvalidArchitecture
                  : InstallerErrorCode::kCorruptedApplicationXml,
              false);
}

void WorkflowManager::updateInstallWeightage(int64_t tvdSize) {
  InstallerLog(nelvo::kLogInfo, kClass, "Inside updateInstallWeightage, TVD Size : %ld",
               static_cast<long>(tvdSize));
  uint64_t tvd = 100;
  uint64_t async = 0;
  uint64_t product = 0;
  if (owner_.config.isInAppInstaller()) {
    const uint64_t productSize = static_cast<uint64_t>(owner_.config.getProductSize());
    const uint64_t total = productSize + static_cast<uint64_t>(tvdSize) + 145000000ULL;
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
  weightage["tvdWeightage"] = std::to_string(tvd);
  weightage["asyncWeightage"] = std::to_string(async);
  weightage["productWeightage"] = std::to_string(product);
  if (IViewMediator* mediator = owner_.getViewMediator())
    mediator->updateInstallWeightage(CompactJson(weightage));
}

void WorkflowManager::downloadThreadProc(void* self) {
  static_cast<WorkflowManager*>(self)->handleDownloadQFXState();
}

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
  setCurrentState(DOWNLOAD_AND_LOAD_QFX);
  handleDownloadQFXState();
}

void WorkflowManager::handleDownloadQFXState() {
  if (!validateQFXLibrary()) {
    InstallerLog(nelvo::kLogError, kClass,
                 "Inside handleDownloadQFXState, Failed in download or load QFX ");
    return;
  }
  if (logCollectionRunning.load()) {
    InstallerLog(nelvo::kLogWarn, kClass,
                 "Inside handleDownloadQFXState, Lct Workflow in progress");
    return;
  }
  setTVDProgress(5);
  setCurrentState(INSTALL_TVD);
  syncWorkflowState();
}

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

    if (candidate.empty()) {
      if (!neighbours_.downloadPackage(tvdApplication.bootstrapperManifestUrl, folder)) {
        InstallerLog(nelvo::kLogError, kClass, "Failed in download QFX ");
        return false;
      }
      std::vector<std::string> markers;
      NelvoUtils::FileUtils::GetFilesWithExtension(folder, "qfxx", markers, true);
      candidate = Join(markers.size() == 1 ? FolderOf(markers[0]) : folder, QFXLibrary::kFileName);
    }
  }

  // The chain is read from the sealed copy that is then loaded: the bytes
  // checked are the bytes loaded.
  std::string chain;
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
