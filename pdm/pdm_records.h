#pragma once

#include <cstdint>
#include <string>

#include "download/dle_records.h"

namespace talvo {
namespace PackageDownloadManager {

// What one operation of the package download manager does.
enum PDMWorkflowKind : int32_t {
  kWorkflowPackageFromManifestUrl = 0,  // manifest, validation file, asset, actions
  kWorkflowSingleFile = 1,              // one plain file, then its code signature
  kWorkflowPackageFromManifestXml = 2,  // the client passes the manifest; a valid asset is kept
  kWorkflowPackageOverlapped = 3,       // as 2, the zip unpacked while it downloads
};

// The bounds of a document (a manifest, a validation file, an application description): the
// most bytes it may have and the least bytes it must bring in each minute, so a server that
// sends without end or trickles ends the download with an error instead of holding it.
constexpr uint64_t kDocumentMaxBytes = 4 << 20;
constexpr uint64_t kDocumentMinBytesPerMinute = 16 << 10;

// `PDMErrorInfo::errorCode`. Download-engine codes -4, -8, -10, -15, -20, -30,
// -45, -50 and -60 pass through unchanged.
enum PDMErrorCode : int32_t {
  kPdmNoError = 0,
  kPdmManifestOrValidationError = -3,
  kPdmEngineFileError = -190,
  kPdmActionTypeZeroFailed = -201,
  kPdmOtherEngineError = -210,
  kPdmSignatureCheckFailed = -220,
  kPdmExtractActionFailed = -230,
};

// The state word every component of the package download manager reads or sets.
enum PDMState : uint32_t {
  kPdmStatePaused = 1,  // reserved: a pause without an error; treated like 2, never set
  kPdmStateStoppedRetryable = 2,
  kPdmStateStoppedFatal = 4,
  kPdmStateCreated = 8,  // created, or cancelled
  kPdmStateRunning = 16,
  kPdmStateCompleted = 32,
  kPdmStateCompletedExtractionFailed = 64,  // overlapped kind only
  kPdmStateCompletedExtracted = 128,        // overlapped kind only
};

// What the client polls; copied out whole.
struct PDMStatus {
  int32_t progress = -1;  // overall percentage reported so far
  int64_t totalSize = 0;  // the asset's size from the manifest
  int32_t state = kPdmStateCreated;
  int64_t extractedBytes = 0;  // unpacked so far by the overlapped extraction
};

// The stored error of an operation.
struct PDMErrorInfo {
  int32_t errorCode = kPdmNoError;
  bool isRetryable = true;  // the error paused the operation rather than ending it
  // The error's layers, newest first: "name:code" joined by ",".
  std::string errorTrail;
  std::string errorDetail;  // for a download error, the failing file's URL
};

// Kinds of `IPdmIntercept::handleClientAction`.
enum PDMClientAction : int32_t {
  kPdmActionProgress = 0,  // the record is the instance's PDMStatus
  kPdmActionError = 1,     // the record is the instance's PDMErrorInfo
};

// The client's callback. The record is the instance's own and stays valid as
// long as the instance; the result is ignored. Clients are never deleted through
// this interface.
class IPdmIntercept {
 public:
  virtual int32_t handleClientAction(int32_t* actionKind, void* record, uint32_t recordSize) = 0;

 protected:
  ~IPdmIntercept() = default;
};

// What the client passes to start one operation.
struct PDMInitiatorData {
  int32_t workflowKind = kWorkflowSingleFile;
  std::string assetBaseUrl;  // prefix of an asset's relative URLs
  // Kind 0: the manifest's URL; kind 1: the file's URL. Required unless the
  // kind is 2 or 3.
  std::string initiatorUrl;
  std::string headCallUrl;    // kind 1: the URL of the size request
  std::string initiatorData;  // kinds 2 and 3: the manifest XML (required)
  // Required. Kinds 1, 2, 3: the folder the downloads go to; kinds 0, 2, 3: the
  // folder the asset is unpacked into.
  std::string operationUrl;
  std::string targetFileName;       // empty: the last path component of the file's URL
  std::string extractionFolder;     // kind 3: where the archive unpacks while it downloads
  int32_t entryCoding = -1;         // kind 3: -1 or 0 standard entries, 1 LZMA2 entries
  bool reserved = true;             // not read
  bool validateSignature = true;    // kind 1: check the downloaded file's code signature
  bool sendUserAgent = false;       // send the User-Agent with the validation-file request
  IPdmIntercept* client = nullptr;  // not owned
  int64_t fileSize = 0;             // kind 1 with a single-stream download: the size, for progress
  dle::DLEPreferences preferences;  // for every file of the operation
};

}  // namespace PackageDownloadManager
}  // namespace talvo
