#include "download/dle_records.h"

#include "download/engine_log.h"
#include "download/local_file_utils.h"

namespace dle {
namespace {

constexpr uint64_t kMinSegmentSize = 0x10000;
constexpr uint64_t kMaxSegmentSize = 0x400000;
constexpr const char* kPartialSuffix = ".kozdownload";

void CopyIfSet(const std::string& source, std::string& target) {
  if (!source.empty())
    target = source;
}

// The text after the first "://", or the whole text.
std::string AfterScheme(const std::string& url, std::string* scheme) {
  size_t mark = url.find("://");
  if (mark == std::string::npos) {
    if (scheme)
      scheme->clear();
    return url;
  }
  if (scheme)
    *scheme = url.substr(0, mark);
  return url.substr(mark + 3);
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
  std::string scheme;
  std::string remainder = AfterScheme(input.serverfullpath, &scheme);
  size_t slash = remainder.find('/');
  std::string host = remainder.substr(0, slash);
  std::string path = slash == std::string::npos ? std::string() : remainder.substr(slash + 1);
  std::string portText;
  bool hasPort = false;
  size_t colon = host.rfind(':');
  if (colon != std::string::npos) {
    portText = host.substr(colon + 1);
    host.resize(colon);
    hasPort = true;
  }
  size_t lastSlash = path.rfind('/');
  std::string nameFromUrl = lastSlash == std::string::npos ? path : path.substr(lastSlash + 1);

  serverHost = host;
  serverPath = path;
  partialFileName = nameFromUrl + kPartialSuffix;
  isHttps = scheme == "https" ? 1 : 0;
  serverPort = isHttps ? 443 : 80;
  if (hasPort) {
    uint64_t port = 0;
    parseInteger(portText.c_str(), port);
    serverPort = static_cast<int64_t>(port) < 0 ? 0 : port;
  }

  if (input.serverfullpathForHeadCall.empty()) {
    logInfo("INFO: serverfullpathForHeadCall is empty in input structure of DLE");
  } else {
    logInfo("INFO: serverfullpathForHeadCall is set in input structure of DLE");
    std::string headRemainder = AfterScheme(input.serverfullpathForHeadCall, nullptr);
    size_t headSlash = headRemainder.find('/');
    headCallPath =
        headSlash == std::string::npos ? std::string() : headRemainder.substr(headSlash + 1);
  }

  if (input.targetFileName.empty() && nameFromUrl.empty()) {
    logTrace(
        "target file name is not specified and no file name is detected in the url passed to "
        "YMR - %s",
        input.serverfullpath.c_str());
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
