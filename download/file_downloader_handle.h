#pragma once

#include <cstdint>

#include "download/dle_records.h"

// The download engine's handle interface: a process-wide library reference and
// one handle per file, each owning a file download manager. Every function
// answers an int32 (0 success, negative failures, small positive "already"
// conditions); all but the library functions and create/close take the
// address of the client's handle pointer as made by createFileDownloader.
namespace dle {

class FileDownloadManager;

constexpr const char* kEngineVersion = "5.4.0.13";

struct DLELibRef {
  uint64_t reserved = 0;
};

struct FileDownloaderHandle {
  FileDownloadManager* manager = nullptr;
  bool valid = true;
};

int32_t initializeDownloadLibRef(DLELibRef** libRef);
int32_t createFileDownloader(DLELibRef** libRef, FileDownloaderHandle** handle);
int32_t addFileDownloaderIntercept(FileDownloaderHandle** handle, int32_t kind,
                                   IDleIntercept* intercept);
int32_t initFileDownloader(FileDownloaderHandle** handle, const DLEInputStructure& input);
int32_t getFileDownloaderRemoteSize(FileDownloaderHandle** handle, uint64_t& size,
                                    bool& rangesSupported);
int32_t runFileDownloader(FileDownloaderHandle** handle);
int32_t pauseFileDownloader(FileDownloaderHandle** handle);
int32_t resumeFileDownloader(FileDownloaderHandle** handle);
int32_t stopFileDownloader(FileDownloaderHandle** handle);
int32_t setFileDownloaderPreferences(FileDownloaderHandle** handle,
                                     const DLEPreferences& preferences);
int32_t getFileDownloaderError(FileDownloaderHandle** handle, DLEErrorInfo& error);
int32_t closeFileDownloader(FileDownloaderHandle** handle);
int32_t releaseDownloadLibRef(DLELibRef** libRef);

}  // namespace dle
