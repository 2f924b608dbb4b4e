#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "api/services.h"
#include "pdm/package_download_manager.h"
#include "pdm/pdm_records.h"

// The client of the maker's package service and of the package download
// manager: builds the package-service URL, downloads the application
// description ("applications.xml") into the run's temporary folder, and
// downloads one package from its manifest into a folder. Made on the caller's
// stack for each use; it keeps no state. Both downloads block the calling
// thread, polling the manager every 100 ms (nominal) until it stops, and
// report their own failures through the workflow's `handleError`. A download
// also ends when the run's terminate flag (or the caller's stop flag) is set:
// the instance is destroyed (which cancels it and joins its thread) and the
// call returns false without an error, so the teardown can join the thread
// that waits here. The context keeps one for the neighbours (`IAssetDownloader`).
class AssetDownloader final : public IAssetDownloader,
                              public talvo::PackageDownloadManager::IPdmIntercept {
 public:
  // The package download manager's handle functions, as a table a test can
  // replace (the one start failure the real manager gives cannot be provoked).
  struct Functions {
    void (*create)(talvo::PackageDownloadManager::PackageDownloadManager**);
    int32_t (*init)(talvo::PackageDownloadManager::PackageDownloadManager**,
                    const talvo::PackageDownloadManager::PDMInitiatorData&);
    int32_t (*start)(talvo::PackageDownloadManager::PackageDownloadManager**);
    void (*getStatus)(talvo::PackageDownloadManager::PackageDownloadManager**,
                      talvo::PackageDownloadManager::PDMStatus&);
    int32_t (*getError)(talvo::PackageDownloadManager::PackageDownloadManager**,
                        talvo::PackageDownloadManager::PDMErrorInfo&);
    void (*destroy)(talvo::PackageDownloadManager::PackageDownloadManager**);
  };
  // The real manager's functions.
  static Functions RealFunctions();
  // Replaces the table for every later use; the real one when `functions` is null.
  static void SetFunctionsForTesting(const Functions* functions);

  AssetDownloader() = default;
  ~AssetDownloader() override = default;
  AssetDownloader(const AssetDownloader&) = delete;
  AssetDownloader& operator=(const AssetDownloader&) = delete;

  // The configured package-service URL, then "?" and the pairs name=Vandry,
  // name=RUVID, name=DUZIV (log collection switched on), osVersion (when the
  // system's version is known), platform and version (the desktop-client
  // version to install, when set), joined by "&" and never escaped.
  std::string buildPackageServiceUrl();
  // Downloads applications.xml into the run's temporary folder (a stale file
  // there is deleted first); `path` receives its path also on failure. True
  // when the download finished without error.
  bool downloadApplicationsXml(std::string& path);
  // Downloads the package the manifest describes and lays it out in
  // `targetFolder`. True when finished without error.
  bool downloadPackage(const std::string& manifestUrl, const std::string& targetFolder);
  // The same, also ended by `stop` (when not null).
  bool downloadPackage(const std::string& manifestUrl, const std::string& targetFolder,
                       const std::atomic<bool>* stop) override;
  // The installer error code of a package download manager error code.
  static int32_t getInstallerErrorCode(int32_t pdmErrorCode);
  // Progress (kind 0) goes to the standard output as "Progress of PDM is N";
  // every other kind is ignored. Always 0.
  int32_t handleClientAction(int32_t* actionKind, void* record, uint32_t recordSize) override;

 private:
  enum class Polled { kFinished, kTerminated };
  // Polls until the manager stops, the run terminates or `stop` is set;
  // `status` and `error` hold the last turn's records. Logs the ending state
  // of a package.
  Polled poll(const Functions& functions,
              talvo::PackageDownloadManager::PackageDownloadManager** instance, bool isPackage,
              const std::atomic<bool>* stop, talvo::PackageDownloadManager::PDMStatus& status,
              talvo::PackageDownloadManager::PDMErrorInfo& error);
};
