/*
 * Gives clients plain functions over a file download manager, which most calls reach through the
 * client's handle and whose result they return unchanged. A client makes the library reference
 * first, since createFileDownloader demands it, and then one handle per file. The calls between
 * create and close dereference the handle unchecked, so they need a live one. Releasing the
 * library reference also closes the engine log, so it belongs last.
 */
#include "download/file_downloader_handle.h"

#include <new>

#include "download/engine_log.h"
#include "download/file_download_manager.h"

namespace dle {

int32_t initializeDownloadLibRef(DLELibRef** libRef) {
  // The client's pointer must start out null, because other values are taken as an existing
  // reference and kept.
  if (*libRef) {
    logTrace("lib ref already initialized");
    return kAlreadyInitialised;
  }
  getEngineLogger();
  logInfo("*******************start of Download****************");
  logInfo("YMR Version is %s", kEngineVersion);
  *libRef = new DLELibRef;
  return 0;
}

int32_t createFileDownloader(DLELibRef** libRef, FileDownloaderHandle** handle) {
  if (!libRef || !*libRef || !handle) {
    logWarn("createFileDownloader: invalid param");
    return -3;
  }
  if (*handle)
    return kAlreadyInitialised;
  auto* made = new (std::nothrow) FileDownloaderHandle;
  FileDownloadManager* manager = made ? new (std::nothrow) FileDownloadManager : nullptr;
  // A failed handle allocation leaves the manager null too, so one branch covers both; deleting a
  // null pointer does nothing.
  if (!manager) {
    delete made;
    logWarn("failed to create file downloader");
    *handle = nullptr;
    return -1;
  }
  made->manager = manager;
  made->valid = true;
  *handle = made;
  return 0;
}

int32_t addFileDownloaderIntercept(FileDownloaderHandle** handle, int32_t kind,
                                   IDleIntercept* intercept) {
  return (*handle)->manager->addIntercept(static_cast<uint32_t>(kind), intercept);
}

int32_t initFileDownloader(FileDownloaderHandle** handle, const DLEInputStructure& input) {
  return (*handle)->manager->init(input);
}

int32_t getFileDownloaderRemoteSize(FileDownloaderHandle** handle, uint64_t& size,
                                    bool& rangesSupported) {
  return (*handle)->manager->getRemoteSize(size, rangesSupported);
}

int32_t runFileDownloader(FileDownloaderHandle** handle) {
  return (*handle)->manager->runThisThread();
}

int32_t pauseFileDownloader(FileDownloaderHandle** handle) {
  return (*handle)->manager->pause();
}

int32_t resumeFileDownloader(FileDownloaderHandle** handle) {
  return (*handle)->manager->resume();
}

int32_t stopFileDownloader(FileDownloaderHandle** handle) {
  return (*handle)->manager->stop();
}

int32_t setFileDownloaderPreferences(FileDownloaderHandle** handle,
                                     const DLEPreferences& preferences) {
  return (*handle)->manager->setPreferences(preferences);
}

int32_t getFileDownloaderError(FileDownloaderHandle** handle, DLEErrorInfo& error) {
  return (*handle)->manager->getLastError(error);
}

int32_t closeFileDownloader(FileDownloaderHandle** handle) {
  if (!handle || !*handle) {
    logWarn("closeFileDownloader: invalid param");
    return -3;
  }
  // The result is saved because the manager is gone before it is returned; a failing stop() still
  // frees both objects.
  const int32_t result = (*handle)->manager->stop();
  delete (*handle)->manager;
  delete *handle;
  *handle = nullptr;
  return result;
}

int32_t releaseDownloadLibRef(DLELibRef** libRef) {
  // Logged before the log closes, which happens even when -3 is returned.
  logInfo("*******************End****************\n\n");
  closeEngineLog();
  if (!libRef || !*libRef)
    return -3;
  delete *libRef;
  *libRef = nullptr;
  return 0;
}

}  // namespace dle
