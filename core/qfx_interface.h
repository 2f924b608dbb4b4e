#pragma once

// The binary interface of the package-install library: plain C functions
// looked up by name, and the records passed across. The layouts are fixed by
// the library; the static assertions below pin them.

#include <cstddef>
#include <cstdint>

extern "C" {

// What a progress record reports.
enum QFXProgressKind : int32_t {
  kQFXDownloadStarted = 1,
  kQFXDownloadEnded = 2,
  kQFXDownloadFailed = 3,
  kQFXProgress = 4,
  kQFXInstallStarted = 5,
};

// How the installer answers a progress record.
enum QFXCallbackAnswer : int32_t {
  kQFXAnswerNoRecord = -1,
  kQFXAnswerGoOn = 0,
  kQFXAnswerHold = 2,  // a dialog is up
  kQFXAnswerContinue = 3,
  kQFXAnswerStop = 4,
  kQFXAnswerRetry = 5,  // after filling the proxy credentials when the status is 212
};

enum QFXInstallSource : int32_t {
  kQFXSourceDownload = 0,
  kQFXSourceESD = 1,
  kQFXSourceOEMESD = 5,
};

// Final statuses the installer acts on; any other is an installer error of
// the same number. 212 in a record asks for proxy credentials.
enum QFXStatus : int32_t {
  kQFXStatusInstalled = 0,
  kQFXStatusCurrent = 6,
  kQFXStatusProxyAuthentication = 212,
  kQFXStatusCancelled = 215,
};

struct QFXProgressRecord {
  float overallPercent;       // 0
  int32_t kind;               // 4, a QFXProgressKind
  float downloadPercent;      // 8
  uint8_t reserved1[16];      // 12
  int32_t status;             // 28
  uint8_t retryAllowed;       // 32
  uint8_t reserved2[7];       // 33
  const char* proxyUserName;  // 40, written by the installer
  const char* proxyPassword;  // 48, written by the installer
  float downloadRate;         // 56
  int32_t clickTime;          // 60
  const char* detail;         // 64
  int32_t secondaryStatus;    // 72
  uint8_t reserved3[4];       // 76
};

typedef int32_t (*QFXProgressCallback)(QFXProgressRecord* record);

// One install; every text is borrowed for the call.
struct QFXInstallRequest {
  int32_t installSource;  // a QFXInstallSource
  QFXProgressCallback callback;
  const char* applicationNode;  // the desktop client's application node (XML)
  const char* proxyUserName;
  const char* proxyPassword;
};

typedef int32_t (*QFXCreateLibraryRef)(void** handle, const char* installationRoot);
typedef int32_t (*QFXGetInstalledPackagesInfo)(void* handle, char** xml);
typedef int32_t (*QFXFreeLibraryRef)(void** handle);
typedef int32_t (*QFXStartWorkflow)(const QFXInstallRequest* request, int32_t* word);
typedef int32_t (*QFXStartWorkflowWithData)(const QFXInstallRequest* request, const char* dataXml,
                                            int32_t* word);
typedef int32_t (*QFXGetInstallStatus)(char** xml);
typedef void (*QFXFreeString)(char** text);

}  // extern "C"

static_assert(offsetof(QFXProgressRecord, kind) == 4);
static_assert(offsetof(QFXProgressRecord, downloadPercent) == 8);
static_assert(offsetof(QFXProgressRecord, status) == 28);
static_assert(offsetof(QFXProgressRecord, retryAllowed) == 32);
static_assert(offsetof(QFXProgressRecord, proxyUserName) == 40);
static_assert(offsetof(QFXProgressRecord, proxyPassword) == 48);
static_assert(offsetof(QFXProgressRecord, downloadRate) == 56);
static_assert(offsetof(QFXProgressRecord, clickTime) == 60);
static_assert(offsetof(QFXProgressRecord, detail) == 64);
static_assert(offsetof(QFXProgressRecord, secondaryStatus) == 72);
static_assert(sizeof(QFXProgressRecord) == 80);
