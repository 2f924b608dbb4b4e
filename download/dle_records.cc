#include "download/dle_records.h"

#include <optional>

#include "download/engine_log.h"
#include "download/local_file_utils.h"
#include "platform/net/url.h"

namespace dle {
namespace {

constexpr uint64_t kMinSegmentSize = 0x10000;
constexpr uint64_t kMaxSegmentSize = 0x400000;
constexpr const char* kPartialSuffix = ".kozdownload";

void CopyIfSet(const std::string& source, std::string& target) {
  if (!source.empty())
    target = source;
}

// A URL as the engine takes it: one without a scheme is an http URL.
std::optional<platform::net::Url> ParseInputUrl(const std::string& text) {
  return platform::net::Url::Parse(text.find("://") == std::string::npos ? "http://" + text : text);
}

// What follows the host: the path without its leading "/", and the query. A
// fragment is never sent.
std::string PathAndQuery(const platform::net::Url& url) {
  return url.path.substr(1) + (url.query.empty() ? "" : "?" + url.query);
}

}  // namespace

void DLEErrorInfo::clear() {
  errorType = 0;
  extendedErrorCode = 0;
  message.clear();
  userRetryable = true;
  errorAction = 0;
}

bool DLESessionPreferences::setPreferences(const DLEPreferences& source) {
  segmentSize = source.segmentSize;
  if (segmentSize < kMinSegmentSize) {
    logTrace(
        "preference segment size (%llu) is less than the minimum value and hence setting the "
        "minimum value (%llu) now",
        static_cast<unsigned long long>(segmentSize),
        static_cast<unsigned long long>(kMinSegmentSize));
    segmentSize = kMinSegmentSize;
  } else if (segmentSize > kMaxSegmentSize) {
    logTrace(
        "preference segment size (%llu) is more than the maximum value and hence setting the "
        "maximum value (%llu) now",
        static_cast<unsigned long long>(segmentSize),
        static_cast<unsigned long long>(kMaxSegmentSize));
    segmentSize = kMaxSegmentSize;
  }

  useAdaptiveAlgorithm = source.useAdaptiveAlgorithm;
  isMarrowduneDownload = source.isMarrowduneDownload;
  isTailFirstDownload = source.isTailFirstDownload;
  isUrlEncoded = source.isUrlEncoded;
  marrowduneBlockSize = source.marrowduneBlockSize;

  if (useAdaptiveAlgorithm) {
    logInfo("Using New Adaptive Algorithm");
    threadCount = source.threadCount >= 1 && source.threadCount <= 50 ? source.threadCount : 40;
  } else if (source.threadCount >= 1 && source.threadCount <= 15) {
    threadCount = source.threadCount;
  }

  CopyIfSet(source.proxyUserName, proxyUserName);
  CopyIfSet(source.proxyPassword, proxyPassword);
  CopyIfSet(source.serverUserName, serverUserName);
  CopyIfSet(source.serverPassword, serverPassword);

  startAddress = source.startAddress;
  bytesToDownload = source.bytesToDownload;
  singleStreamDownload = source.singleStreamDownload;
  maxSingleStreamBytes = source.maxSingleStreamBytes;
  minSingleStreamBytesPerMinute = source.minSingleStreamBytesPerMinute;
  noRetryOnSpecificHttpErrors = source.noRetryOnSpecificHttpErrors;
  maxRetryAfterSeconds = source.maxRetryAfterSeconds;

  if (source.replaceExtraHeaders) {
    extraHeaders = source.extraHeaders;
  } else if (source.extraHeaders.empty()) {
    return true;  // nothing changed: the header objects stay
  } else {
    for (const auto& [name, value] : source.extraHeaders)
      extraHeaders[name] = value;
  }
  headerObjects.clear();
  for (const auto& [name, value] : extraHeaders)
    headerObjects.push_back({name, value});
  return true;
}

bool DLESessionPreferences::readInputStructure(const DLEInputStructure& input) {
  setPreferences(input.preferences);

  if (input.serverfullpath.empty()) {
    logError("ERROR: serverfullpath is empty in input structure of DLE");
    return false;
  }
  // Split once by the host layer's URL parser: IPv6 literals, ports and user
  // information included. Requests are composed from these parts.
  std::optional<platform::net::Url> url = ParseInputUrl(input.serverfullpath);
  if (!url) {
    logError("ERROR: serverfullpath is not a valid URL in input structure of DLE");
    return false;
  }
  const std::string path = PathAndQuery(*url);
  size_t lastSlash = path.rfind('/');
  std::string nameFromUrl = lastSlash == std::string::npos ? path : path.substr(lastSlash + 1);

  serverHost = url->host;
  serverUserInfo = url->userInfo();
  serverPath = path;
  partialFileName = nameFromUrl + kPartialSuffix;
  isHttps = url->scheme == "https" ? 1 : 0;
  serverPort = url->effectivePort();

  if (input.serverfullpathForHeadCall.empty()) {
    logInfo("INFO: serverfullpathForHeadCall is empty in input structure of DLE");
  } else {
    logInfo("INFO: serverfullpathForHeadCall is set in input structure of DLE");
    std::optional<platform::net::Url> head = ParseInputUrl(input.serverfullpathForHeadCall);
    if (!head) {
      logError("ERROR: serverfullpathForHeadCall is not a valid URL in input structure of DLE");
      return false;
    }
    headCallPath = PathAndQuery(*head);
  }

  if (input.targetFileName.empty() && nameFromUrl.empty()) {
    logTrace(
        "target file name is not specified and no file name is detected in the url passed to "
        "YMR - %s",
        urlForLog(input.serverfullpath).c_str());
    return false;
  }

  serverfullpath = input.serverfullpath;
  serverfullpathForHeadCall = input.serverfullpathForHeadCall;
  targetFolderPath = input.targetFolder.empty() ? std::string() : input.targetFolder + "/";
  if (!input.targetFileName.empty()) {
    partialFileName = input.targetFileName + kPartialSuffix;
    targetFileName = input.targetFileName;
  } else {
    targetFileName = nameFromUrl;
  }
  resumeDownload = input.resumeDownload;
  adaptiveThreadControl = input.adaptiveThreadControl;
  referer = input.referer.empty() ? "Vandry" : input.referer;
  refererHeaderName = input.refererHeaderName.empty() ? "Talvo.referer" : input.refererHeaderName;
  return true;
}

}  // namespace dle
