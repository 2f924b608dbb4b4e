#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The records at the download engine's boundary: what a client hands over for
// one file, the error record it gets back, and the working preferences the
// engine derives from them.
namespace dle {

// Download preferences, as a client fills them.
struct DLEPreferences {
  bool useAdaptiveAlgorithm = false;
  bool isMarrowduneDownload = false;
  bool isTailFirstDownload = false;
  uint64_t marrowduneBlockSize = 0x20000;
  std::string proxyUserName;  // "DOMAIN\\user" names an account domain
  std::string proxyPassword;
  std::string serverUserName;
  std::string serverPassword;
  uint64_t segmentSize = 0x200000;
  uint64_t threadCount = 0;  // 0 keeps the engine's count
  uint64_t startAddress = 0;
  uint64_t bytesToDownload = 0;  // 0: to the end of the file
  bool singleStreamDownload = false;
  bool addCompressionHeader = true;
  std::map<std::string, std::string> extraHeaders;
  bool noRetryOnSpecificHttpErrors = false;
  uint64_t maxRetryAfterSeconds = 60;
  bool replaceExtraHeaders = false;
  bool isUrlEncoded = false;
  // Bounds of a file that comes in one stream (a document, or a file whose size is declared):
  // the most bytes it may have (0: no limit), and the least it must bring in each minute
  // (nominal) while it is not complete (0: none). Passing the first is fatal; falling below
  // the second stops the download for the user, with a message that says so.
  uint64_t maxSingleStreamBytes = 0;
  uint64_t minSingleStreamBytesPerMinute = 0;
};

// What a client hands over for one file.
struct DLEInputStructure {
  std::string serverfullpath;             // scheme "://" host [":" port] "/" path
  std::string serverfullpathForHeadCall;  // its path is used for the size request
  std::string targetFolder;
  std::string targetFileName;     // empty: the URL's last path component
  std::string referer;            // sent as "User-Agent"; empty means "Vandry"
  std::string refererHeaderName;  // empty means "Talvo.referer"; never sent
  DLEPreferences preferences;
  bool adaptiveThreadControl = true;
  bool resumeDownload = true;
};

// The last error of a download.
struct DLEErrorInfo {
  int32_t errorType = 0;  // 0 or an engine error code (negative)
  int64_t extendedErrorCode = 0;
  std::string message;
  int64_t retryAfterSeconds = 0;
  bool userRetryable = true;
  int32_t errorAction = 0;

  // Clears everything but retryAfterSeconds.
  void clear();
};

// One extra request header.
struct HTTPHeader {
  std::string headerName;
  std::string headerValue;
};

// The engine's working preferences for one file download: the client's
// preferences (thread count 12 unless set) and what the input reader derives.
struct DLESessionPreferences : DLEPreferences {
  DLESessionPreferences() { threadCount = 12; }

  std::string targetFolderPath;  // target folder + "/", or empty
  std::string partialFileName;   // target name + ".kozdownload"
  std::string targetFileName;
  std::string serverfullpath;
  std::string serverHost;      // without the port; an IPv6 literal in brackets
  std::string serverUserInfo;  // "user[:password]@" of the URL, or empty
  std::string serverPath;      // after the host, without the leading "/"
  std::string serverfullpathForHeadCall;
  std::string headCallPath;
  std::string referer;
  std::string refererHeaderName;
  uint64_t serverPort = 0;
  int32_t isHttps = 0;
  bool resumeDownload = true;
  bool adaptiveThreadControl = true;
  bool isSingleStreamFileDownload = false;
  bool downloadFromStart = true;
  bool noRetryInForce = false;
  uint64_t retryAfterLimit = 60;
  std::vector<HTTPHeader> headerObjects;  // extraHeaders in key order

  // Clamps and merges a client's preferences into the working record: the segment size to
  // 64 KiB..4 MiB; the thread count 1..50 with the adaptive algorithm (else 40), otherwise
  // 1..15 (else kept); empty credentials keep the old ones; extra headers are merged (or
  // replaced) and the header objects rebuilt in key order. Always true.
  bool setPreferences(const DLEPreferences& source);

  // Takes a client's input for one file; false (logged) when it is unusable.
  bool readInputStructure(const DLEInputStructure& input);

  // Accelerated mode is read by download workers while a communicator on
  // another thread may switch it off, so both go through an atomic view.
  bool marrowduneInForce() const {
    return std::atomic_ref<bool>(const_cast<bool&>(isMarrowduneDownload)).load();
  }
  void switchOffMarrowdune() { std::atomic_ref<bool>(isMarrowduneDownload).store(false); }
};

// Report kinds of IDleIntercept (there is no kind 5).
enum DLEReportKind : uint32_t {
  ETAG_RECEIVED = 1,
  VALIDATE_SEGMENT = 2,
  SEGMENT_WRITTEN = 3,
  DOWNLOAD_COMPLETE = 4,
  DOWNLOAD_STARTING = 6,
  DOWNLOAD_ERROR = 7,
  DOWNLOAD_STATUS = 8,
  JOB_COUNTS = 9,
  THREAD_ACTIVITY = 10,
  CONTROLLER_SAMPLE = 11,
};

// The result by which an intercept stops the further intercepts of a report.
constexpr int32_t kDleStopIntercepts = -5;

// What the handle functions answer when what they would set up is there
// already: the library reference, an initialised or a running download.
constexpr int32_t kAlreadyInitialised = 30;

// The engine's reports to its client. The record is valid during the call only;
// the call may come from several engine threads at once.
class IDleIntercept {
 public:
  virtual ~IDleIntercept() = default;
  virtual int32_t handleDleCallback(uint32_t kind, const void* record, int32_t size) = 0;
};

// downloadStatus of the status record.
enum DLEDownloadStatus : int32_t {
  kStatusPaused = 1,
  kStatusStopped = 3,
  kStatusRunning = 4,
  kStatusCompleted = 5,
  kStatusCompletedRenameFailed = 6,
  kStatusStoppedFatal = 7,
};

// Kinds 2 and 3. A resumed download reports each segment it keeps from the
// earlier run as written (kind 3) before it fetches the others, `data` null.
struct DLESegmentRecord {
  int64_t size;
  int64_t segmentNumber;
  const uint8_t* data;
};

// Kind 8.
struct DLEStatusRecord {
  uint64_t bytesDownloaded;
  int32_t reserved;
  int32_t downloadStatus;
};

// Kind 9.
struct DLEJobCountsRecord {
  int32_t serializationJobsWaiting;
  int32_t activeDownloadThreads;
  int32_t downloadJobsWaiting;
};

// Kind 10.
struct DLEThreadActivityRecord {
  int32_t threadIndex;
  int32_t state;
  uint64_t bytesSerialized;
};

// Kind 11. The texts are the controller's own constant names.
struct DLEControllerRecord {
  uint64_t meanThroughputKBs;
  uint64_t previousMean;
  uint64_t variance;
  const char* lastState;
  const char* stepWord;
  const char* writerKeepsUpWord;
  const char* divergence;
  bool decided;
};

}  // namespace dle
