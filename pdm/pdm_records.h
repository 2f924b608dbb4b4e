#pragma once

#include <cstdint>
#include <string>

namespace talvo {
namespace PackageDownloadManager {

// What one operation of the package download manager does.
enum PDMWorkflowKind : int32_t {
  kWorkflowPackageFromManifestUrl = 0,  // manifest, validation file, asset, actions
  kWorkflowSingleFile = 1,              // one plain file, then its code signature
  kWorkflowPackageFromManifestXml = 2,  // the client passes the manifest; a valid asset is kept
  kWorkflowPackageOverlapped = 3,       // as 2, the zip unpacked while it downloads
};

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

}  // namespace PackageDownloadManager
}  // namespace talvo
