/*
 * Sends the HTTP requests of a download over one stream at a time and turns each outcome into a
 * result code and, for failures, a report in lastError_. Requests go out through createAndOpen and
 * openStream; a read step then takes the bytes through the proxy login, the header check and, for
 * a range, the byte count. request_ is kept meanwhile so that the login can send the same request
 * again. init() must succeed before a request, and cancel(), which may come from another thread,
 * ends that state until the next init().
 */
#include "download/http_communicator.h"

#include <strings.h>
#include <cctype>
#include <cerrno>

#include <cstring>
#include <mutex>

#include "download/engine_log.h"
#include "download/local_file_utils.h"
#include "nelvoutils/named_lock.h"
#include "platform/error_numbers.h"
#include "platform/net/credentials.h"
#include "platform/text.h"
#include "platform/timing.h"

namespace dle {
namespace {

using platform::Timing;
using platform::net::HttpStream;
using Kind = HttpStream::ReadResult::Kind;
using namespace std::chrono_literals;

// How long a read step waits for bytes before it answers "call again".
constexpr Timing::Nominal kReadStepWait = 10s;
// How long opening a request may take to send it; as long as the pause before
// a job's read step, so a connection that is not made by then costs no more.
constexpr Timing::Nominal kSendWait = 10ms;
// How long a blocking read waits for the first bytes or the end of an answer.
constexpr Timing::Nominal kAnswerWait = 60s;
// cancel() waits for a read step in progress in steps of 100 ms, about 30 minutes in all.
constexpr Timing::Nominal kCancelPoll = 100ms;
// 18002 polls of 100 ms come to 1800.2 seconds. The bound keeps cancel() from waiting for ever on
// a step that does not return.
constexpr int kCancelPolls = 18002;
constexpr size_t kHeadBufferSize = 4096;
// 256 << 10 is 262,144 bytes, or 256 KiB.
constexpr size_t kReceiveBufferBytes = 256 << 10;

// Serialises NTLM proxy authentication among all communicators of the process.
NamedLock& NtlmLock() {
  // Built on first use; the language runs this initialiser once even when several threads arrive
  // together.
  static NamedLock lock("DLEHTTPCommunicator::HttpCommunicator::NTLM");
  return lock;
}

// Characters no part of a URL may carry as they are.
bool MustEscape(unsigned char c) {
  // c is unsigned, so the bytes of non-ASCII UTF-8 text, 0x80 and above, are caught by the second
  // test instead of looking negative.
  if (c <= 0x20 || c >= 0x7f)
    return true;
  return std::strchr("\"%<>\\^`{|}", c) != nullptr;
}

// Expects text without escapes: '%' is itself escaped, so a "%20" passed in would come out as
// "%2520". buildUrl() decodes the path first for that reason. Characters such as '/', '?' and '&'
// pass unchanged, which keeps the structure of path and query.
std::string EscapeDisallowed(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (MustEscape(c)) {
      platform::AppendPercentEscape(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The host's text for an error number given in the BSD numbering.
std::string PosixText(int64_t code) {
  // Searches backwards through the mapping, since only host to BSD is at hand. For code 60,
  // ETIMEDOUT in BSD numbering, a Linux host matches at its own number 110 and strerror gives the
  // text for that.
  for (int hostErrno = 1; hostErrno < 256; ++hostErrno) {
    if (platform::BsdErrorNumber(hostErrno) == code)
      return std::strerror(hostErrno);
  }
  return "Unknown error " + std::to_string(code);
}

// Serves log text only. The POSIX, HTTP and NetDB domains have no entry because
// handleStreamError() deals with them before it asks for a name.
const char* DomainName(int64_t domain) {
  switch (domain) {
    case platform::net::kStreamDomainOSStatus:
      return "kCFStreamErrorDomainMacOSStatus";
    case platform::net::kStreamDomainSSL:
      return "kCFStreamErrorDomainSSL";
    case platform::net::kStreamDomainSystemConfiguration:
      return "kCFStreamErrorDomainSystemConfiguration";
    case platform::net::kStreamDomainCustom:
      return "kCFStreamErrorDomainCustom";
    case platform::net::kStreamDomainMach:
      return "kCFStreamErrorDomainMach";
    case platform::net::kStreamDomainNetServices:
      return "kCFStreamErrorDomainNetServices";
    case platform::net::kStreamDomainSOCKS:
      return "kCFStreamErrorDomainSOCKS";
    default:
      return nullptr;
  }
}

// Marks a communicator busy with its stream for one operation, so cancel() from
// another thread waits before it closes the stream.
class BusyScope {
 public:
  // The destructor clears the flag on early returns too. The flag does not count, so scopes on one
  // flag must not nest: the inner one would clear it while the outer operation still runs.
  explicit BusyScope(std::atomic<bool>& flag) : flag_(flag) { flag_ = true; }
  ~BusyScope() { flag_ = false; }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  std::atomic<bool>& flag_;
};

}  // namespace

// ---- DLEHttpSession ----

bool DLEHttpSession::init(DLESessionPreferences* settings) {
  // A null pointer is reported and leaves earlier settings and proxy data as they were. Valid
  // settings are kept by pointer, so they must outlive their use here.
  if (!settings) {
    lastError_.clear();
    lastError_.errorType = ERROR_INVALID_CONFIGURATION;
    lastError_.message = "Input preference is null";
    return false;
  }
  settings_ = settings;
  reset();
  return true;
}

void DLEHttpSession::reset() {
  // The settings are read before the mutex is taken, so threads asking for the proxy wait only for
  // the pointer swap.
  auto fresh =
      std::make_shared<const platform::net::ProxySettings>(platform::net::ProxySettings::Read());
  std::lock_guard hold(mutex_);
  proxy_ = std::move(fresh);
}

void DLEHttpSession::release() {
  std::lock_guard hold(mutex_);
  proxy_.reset();
}

// Hands out a copy, so a request keeps its proxy settings when reset() or release() runs
// meanwhile. After release() the answer is empty until the next reset().
std::optional<platform::net::ProxySettings> DLEHttpSession::proxySettings() const {
  std::lock_guard hold(mutex_);
  if (!proxy_)
    return std::nullopt;
  return *proxy_;
}

// ---- HttpCommunicator ----

HttpCommunicator::HttpCommunicator(DLEHttpSession* session, DLESessionPreferences* settings)
    : session_(session), settings_(settings) {}

HttpCommunicator::~HttpCommunicator() {
  closeStream();
}

// A second call on an initialised communicator changes nothing, not even the session or settings.
// cancel() clears initialised_, so a call after it starts afresh. Null settings leave the object
// uninitialised, and requests then report kClassNotInitialised.
bool HttpCommunicator::init(DLEHttpSession* session, DLESessionPreferences* settings) {
  if (initialised_)
    return true;
  session_ = session;
  settings_ = settings;
  closeStream();
  request_ = {};
  initialised_ = settings_ != nullptr;
  requestOpen_ = false;
  rangeAsked_ = false;
  cancelled_ = false;
  inRead_ = false;
  return initialised_;
}

std::string HttpCommunicator::buildUrl(const DLESessionPreferences& settings,
                                       const std::string* path) {
  const bool https = settings.isHttps == 1;
  std::string url = https ? "https://" : "http://";
  url += settings.serverUserInfo + settings.serverHost;
  // The port is left out only when it is the scheme's default: https on 443 has none, while https
  // on 80 names it.
  if (!(https ? settings.serverPort == 443 : settings.serverPort == 80)) {
    std::string port;
    sizeToText(settings.serverPort, port);
    url += ":" + port;
  }
  url += "/";
  const std::string& rest = path ? *path : settings.serverPath;
  if (settings.isUrlEncoded)
    return url + rest;
  // The path escaped once, whether the client gave it with escapes or without;
  // host and user information stay as the parser took them.
  return url + EscapeDisallowed(platform::DecodePercentEscapesLeniently(rest));
}

std::vector<HTTPHeader> HttpCommunicator::settingsHeaders() const {
  return settings_ ? settings_->headerObjects : std::vector<HTTPHeader>();
}

void HttpCommunicator::createAndOpen(const std::string& method, const std::string& url,
                                     const std::vector<HTTPHeader>& headers) {
  request_ = {};
  request_.method = method;
  request_.url = url;
  request_.useCookies = true;
  request_.followRedirects = true;
  request_.tls12OrLater = true;
  // Bulk bodies: one receive takes up to a slice.
  request_.receiveBufferBytes = kReceiveBufferBytes;
  platform::net::HeaderList& list = request_.headers;
  // Replaces the value of a header already listed, whatever the case of its name, so the last
  // setting wins and no name is sent twice.
  auto set = [&list](const std::string& name, const std::string& value) {
    for (auto& [key, old] : list) {
      if (strcasecmp(key.c_str(), name.c_str()) == 0) {
        old = value;
        return;
      }
    }
    list.emplace_back(name, value);
  };
  set("User-Agent", settings_ ? settings_->referer : std::string("Vandry"));
  // Applied after the default User-Agent, so a caller's header of that name takes its place.
  for (const HTTPHeader& header : headers)
    set(header.headerName, header.headerValue);
  if (session_)
    request_.proxy = session_->proxySettings();
  openStream();
}

void HttpCommunicator::setConnectionPool(std::shared_ptr<platform::net::ConnectionPool> pool) {
  pool_ = std::move(pool);
}

bool HttpCommunicator::openStream() {
  // A pool serves one stream at a time: the old one leaves before the new one opens.
  closeStream();
  auto stream = std::make_unique<HttpStream>(pool_);
  // Opened while still private to this thread, so a cancel() during Open() finds no stream to act
  // on. cancelled_ is therefore checked under the mutex once the stream is stored: either cancel()
  // sees the new stream or this thread sees the flag.
  const bool opened = stream->Open(request_);
  {
    std::lock_guard hold(streamMutex_);
    stream_ = std::move(stream);
    if (cancelled_)
      stream_->Cancel();
  }
  // A new stream means a new answer, whose header fields have to be checked again. This also
  // covers the reopening after a proxy login.
  responseParsed_ = false;
  if (!opened) {
    mapStreamFailure();
    return false;
  }
  // The request goes out now, so the answer gathers while the caller pauses
  // before its first read (a slow connection is left to that read).
  stream_->Send(kSendWait);
  return true;
}

// Takes the mutex because cancel() and interruptRead() use stream_ from other threads and must not
// find it destroyed in the middle of a call.
void HttpCommunicator::closeStream() {
  std::lock_guard hold(streamMutex_);
  stream_.reset();
}

// Needs an open stream, as stream_ is not checked here. An answer that does not start within the
// wait comes back as kNothingYet, which the callers turn into a timeout.
HttpStream::ReadResult HttpCommunicator::blockingRead(char* buffer, size_t capacity) {
  return stream_->Read(buffer, capacity, kAnswerWait);
}

// Has to run before closeStream(), because the error is read from the stream itself; without one a
// default StreamError is reported.
void HttpCommunicator::mapStreamFailure() {
  platform::net::StreamError error =
      stream_ ? stream_->error().stream : platform::net::StreamError{};
  handleStreamError(error.domain, error.code);
}

bool HttpCommunicator::getRemoteFileSize(uint64_t& size) {
  BusyScope busy(inRead_);
  if (!initialised_) {
    setError(kClassNotInitialised, 0, "");
    return false;
  }
  closeStream();
  std::string url = buildUrl(*settings_, nullptr);
  if (!settings_->headCallPath.empty()) {
    url = buildUrl(*settings_, &settings_->headCallPath);
    logInfo("setting head call url as %s", urlForLog(url).c_str());
  }
  // A failed proxy login does not end the call here; parseHeadersAndSaveCookies() then judges
  // whatever stream is left.
  if (!headRequest(url, false))
    return false;
  if (!parseHeadersAndSaveCookies())
    return false;
  std::string length;
  getResponseHeader("Content-Length", length);
  // A missing or unreadable Content-Length gives size 0 and still success, so a caller cannot tell
  // an unknown length from an empty file.
  size = 0;
  if (!parseDecimal(length.c_str(), length.size(), size))
    size = 0;
  return true;
}

bool HttpCommunicator::createAndSendRequest(const std::string& path) {
  BusyScope busy(inRead_);
  if (!initialised_) {
    setError(kClassNotInitialised, 0, "");
    return false;
  }
  closeStream();
  // Only this request's answer counts.
  responseHeaders_.clear();
  haveResponse_ = false;
  if (!headRequest(buildUrl(*settings_, &path), true))
    return false;
  // The result is dropped on purpose of the return below: haveResponse_ is set before the status
  // is judged, so a 404 still returns true, with its error left in lastError_.
  parseHeadersAndSaveCookies();
  return haveResponse_;
}

bool HttpCommunicator::headRequest(const std::string& url, bool authMustSucceed) {
  // Otherwise the answer to this HEAD would be held against the range of an earlier GET and
  // refused.
  rangeAsked_ = false;
  createAndOpen("HEAD", url, settingsHeaders());
  if (!stream_)
    return false;
  char buffer[kHeadBufferSize];
  HttpStream::ReadResult read = blockingRead(buffer, sizeof buffer);
  if (read.kind != Kind::kData && read.kind != Kind::kEnd) {
    // No answer in time is no stream error, so it is reported as POSIX code 60, which
    // handleStreamError() maps to http_timeout_error.
    if (read.kind == Kind::kNothingYet)
      handleStreamError(platform::net::kStreamDomainPosix, 60);
    else
      mapStreamFailure();
    return false;
  }
  uint64_t bytes = read.bytes;
  lastReadEnded_ = read.kind == Kind::kEnd;
  const bool authenticated = checkAuthFailAndRetry(buffer, sizeof buffer, bytes);
  return authenticated || !authMustSucceed;
}

// Returns true in every case; an absent header shows only as an empty value. Names are compared
// without regard to case, and the first match counts.
bool HttpCommunicator::getResponseHeader(const std::string& name, std::string& value) {
  value.clear();
  if (!haveResponse_) {
    logError("Response Header found Empty in Dictionary");
    return true;
  }
  for (const auto& [key, text] : responseHeaders_) {
    if (strcasecmp(key.c_str(), name.c_str()) == 0) {
      value = text;
      break;
    }
  }
  return true;
}

// Tests range support by asking for the last two bytes of the file and checking the answer. It
// sets no busy flag itself, because the methods it calls each set and clear their own. False means
// that the caller should use a single stream.
bool HttpCommunicator::checkByteRangeAcceptanceByServer(uint64_t fileSize, bool forceHead) {
  if (forceHead || !stream_) {
    logTrace("Inside checkByteRangeAcceptanceByServer. Again making HEAD call");
    const std::string& path = settings_ && !settings_->headCallPath.empty()
                                  ? settings_->headCallPath
                              : settings_ ? settings_->serverPath
                                          : std::string();
    if (!createAndSendRequest(path)) {
      logError("Inside checkByteRangeAcceptanceByServer. Unable to send HEAD request again.");
      return false;
    }
  }
  std::string acceptRanges;
  getResponseHeader("Accept-Ranges", acceptRanges);
  logTrace(
      "Header Field for Accept-Ranges is %s But skipping it as it can be wrong if the "
      "Firewall/Proxy is there in network",
      acceptRanges.c_str());
  // This return also protects the subtraction below: for a size of 0 or 1, fileSize - 2 would wrap
  // round to a huge offset.
  if (fileSize <= 1) {
    logTrace(
        "Inside checkByteRangeAcceptanceByServer. File size is 1byte. Assuming byte range is "
        "supported");
    return true;
  }

  const int64_t startMs = Timing::NowMs();
  RetryAccounting accounting;
  int retries = 0;
  for (;;) {
    // For a file of 1000 bytes this asks for bytes 998 to 999. One byte of room is enough for the
    // read, since the verdict rests on the header fields that come with it.
    bool opened = initHttpDownload(fileSize - 2, fileSize - 1, fileSize);
    logTrace("Inside checkByteRangeAcceptanceByServer. initHttpDownload API return status: %d",
             opened ? 1 : 0);
    char byte = 0;
    uint64_t got = 0;
    int result = downloadRemainingData(&byte, 1, got);
    logTrace("Inside checkByteRangeAcceptanceByServer. Return status of downloadRemainingData %d",
             result);
    const int64_t firstCallMs = Timing::NowMs();
    // Waiting ends with the first byte, an end or a failure; HTTP_MORE_DATA_AVAILABLE with a byte
    // in hand already means that the answer passed its header check.
    while (result == HTTP_MORE_DATA_AVAILABLE && got == 0) {
      logTrace(
          "Inside checkByteRangeAcceptanceByServer. Getting HTTP_MORE_DATA_AVAILABLE from http "
          "read stream. Waiting for data");
      Timing::Sleep(10ms);
      result = downloadRemainingData(&byte, 1, got);
      logTrace("Inside checkByteRangeAcceptanceByServer. Return status of downloadRemainingData %d",
               result);
      // Looked at only after a step returns, and one step may itself wait up to 10 seconds, so
      // giving up can come later than 5 seconds.
      if (Timing::NowMs() - firstCallMs > 5000) {
        logError(
            "Inside checkByteRangeAcceptanceByServer. Two byte call timed-out. Breaking from the "
            "loop.");
        logTrace(
            "Inside checkByteRangeAcceptanceByServer. Two byte call failed to succeed. Falling "
            "back to single stream.");
        return false;
      }
    }
    if (result == HTTP_READ_FAILED || result == HTTP_NOT_INITIALISED) {
      logTrace("Inside checkByteRangeAcceptanceByServer. Error: %d", result);
      int32_t action = accounting.classify(lastError_);
      if (action == kActionRetryNow) {
        logWarn(
            "Byte-Range Call: some intermittent error while fetching remote file size. Retrying "
            "now. Error code is %lld and error type is %d",
            static_cast<long long>(accounting.current().extendedErrorCode),
            accounting.current().errorType);
        Timing::Sleep(std::chrono::milliseconds(kRetryPolicy.probePauseMs));
        const int64_t seconds = (Timing::NowMs() - startMs) / 1000;
        // Both limits must hold. With probeAttempts at 3, retries 0 and 1 go round again and 2
        // stops, which makes three requests in all; too much elapsed time stops it sooner.
        if (retries + 1 < kRetryPolicy.probeAttempts && seconds <= kRetryPolicy.probeSeconds) {
          ++retries;
          // The failed request is over: the next attempt sends a new one.
          requestOpen_ = false;
          continue;
        }
        logWarn(
            "Byte-Range Call: Retry Count: %d reached for byte and total time taken in seconds is "
            "%d",
            retries + 1, static_cast<int>(seconds));
      } else {
        logInfo("Unknown error occurred in 2byte call. Breaking from loop");
      }
      logTrace(
          "TInside checkByteRangeAcceptanceByServer. Error in two-byte call. Falling back to "
          "single stream.");
      return false;
    }
    break;
  }

  const std::string status = std::to_string(static_cast<uint32_t>(lastStatus_));
  std::string length;
  getResponseHeader("Content-Length", length);
  // Stricter than checkRangeAnswer(), which lets a missing Content-Length pass: here it must be
  // there and say exactly 2.
  if (status == "206" && length == "2")
    return true;
  logWarn(
      "Status Code: %s and Content-Length: %s does not match the criteria of byte range "
      "acceptance by server",
      status.c_str(), length.c_str());
  return false;
}

// Both ends are inclusive, as in the HTTP Range header: 0 and 99 ask for 100 bytes. A total of 0
// stands for an unknown file size and loosens the Content-Range check.
bool HttpCommunicator::initHttpDownload(uint64_t first, uint64_t last, uint64_t total) {
  BusyScope busy(inRead_);
  if (!initialised_) {
    setError(kClassNotInitialised, 0, "");
    return false;
  }
  // The arguments are ignored while a request is open, so requestOpen_ has to be cleared before
  // another range can be asked.
  if (requestOpen_)
    return true;
  rangeAsked_ = last >= first;
  rangeFirst_ = first;
  rangeLast_ = last;
  rangeTotal_ = total;
  rangeReceived_ = 0;
  std::vector<HTTPHeader> headers{
      {"Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last)}};
  for (const HTTPHeader& header : settingsHeaders())
    headers.push_back(header);
  closeStream();
  createAndOpen("GET", buildUrl(*settings_, nullptr), headers);
  // openStream() stores the stream even when opening it failed, so true means that a request was
  // made, not that the server was reached. The error is already in lastError_ then.
  requestOpen_ = stream_ != nullptr;
  return requestOpen_;
}

bool HttpCommunicator::startFullRequest() {
  BusyScope busy(inRead_);
  if (!initialised_) {
    setError(kClassNotInitialised, 0, "");
    return false;
  }
  if (requestOpen_)
    return true;
  // Switches off the range checks, so the read steps run to the end of the stream.
  rangeAsked_ = false;
  closeStream();
  createAndOpen("GET", buildUrl(*settings_, nullptr), settingsHeaders());
  logTrace("Stream status %d", stream_ ? static_cast<int>(stream_->state()) : -1);
  requestOpen_ = stream_ != nullptr;
  return requestOpen_;
}

// Does one read step and is called again while it answers HTTP_MORE_DATA_AVAILABLE, which may come
// with no bytes. bytesRead can be above zero together with HTTP_READ_COMPLETE, so a caller has to
// take the bytes before it acts on the result.
int HttpCommunicator::downloadRemainingData(char* buffer, uint64_t capacity, uint64_t& bytesRead,
                                            Timing::Nominal fillWait) {
  bytesRead = 0;
  // Busy before anything is looked at: a cancel() from another thread then
  // either waits for this step or has made it return here.
  BusyScope busy(inRead_);
  // Tested before initialised_, which cancel() clears as well; a cancelled step thus ends as a
  // failed read and leaves lastError_ alone.
  if (cancelled_ || !stream_)
    return HTTP_READ_FAILED;
  if (!initialised_) {
    setError(kClassNotInitialised, 0, "");
    return HTTP_NOT_INITIALISED;
  }
  if (rangeAsked_ && responseParsed_) {
    // Never more than the range has left, so the buffer cannot overflow.
    if (rangeReceived_ >= rangeLength())
      return finishRange();
    // With 60 bytes of a 100-byte range received, a 64-byte buffer is filled with at most 40. The
    // first read is not cut, as its answer has not been checked yet.
    capacity = std::min(capacity, rangeLength() - rangeReceived_);
  }

  HttpStream::ReadResult read =
      fillWait > Timing::Nominal::zero()
          ? stream_->ReadFull(buffer, static_cast<size_t>(capacity), fillWait)
          : stream_->Read(buffer, static_cast<size_t>(capacity), kReadStepWait);
  if (read.kind == Kind::kCancelled || cancelled_) {
    cancelled_ = true;
    return HTTP_READ_FAILED;
  }
  if (read.kind == Kind::kNothingYet)
    return HTTP_MORE_DATA_AVAILABLE;
  // The stream signals its error as the step's own result, not through a
  // callback that sets a flag to poll.
  const bool streamErrorSignalled = read.kind == Kind::kFailed;
  if (streamErrorSignalled) {
    platform::net::StreamError error = stream_->error().stream;
    logInfo("downloadRemainingData: StreamError bytesRead=%llu, error code=%lld, domain=%lld",
            static_cast<unsigned long long>(read.bytes), static_cast<long long>(error.code),
            static_cast<long long>(error.domain));
    if (error.code == 0 && error.domain == 0 && settings_->marrowduneInForce() &&
        settings_->isHttps == 1) {
      logInfo(
          "downloadRemainingData: Switching MarrowduneDownload to Off as we are downloading over "
          "HTTPS and proxy is available");
      settings_->switchOffMarrowdune();
      return HTTP_MORE_DATA_AVAILABLE;
    }
    handleStreamError(error.domain, error.code);
    return HTTP_READ_FAILED;
  }

  bytesRead = read.bytes;
  lastReadEnded_ = read.kind == Kind::kEnd;
  // Comes before the header check because a 407 is answered here: the buffer and bytesRead are
  // then refilled from the repeated request, replacing the proxy's refusal. The result is not
  // needed, since a lasting 407 or a lost stream makes the next check fail.
  checkAuthFailAndRetry(buffer, static_cast<size_t>(capacity), bytesRead);
  if (!parseHeadersAndSaveCookies())
    return HTTP_READ_FAILED;
  if (rangeAsked_) {
    if (bytesRead > rangeLength() - rangeReceived_) {
      // The first read (before the answer was known) took more than the range.
      setError(kClassFatalHttp, lastStatus_, "The server sent more bytes than the range asked.");
      logError("The answer to the range %llu-%llu holds more bytes than asked",
               static_cast<unsigned long long>(rangeFirst_),
               static_cast<unsigned long long>(rangeLast_));
      return HTTP_READ_FAILED;
    }
    rangeReceived_ += bytesRead;
    // An end after 60 of 100 bytes is treated like a dropped connection, not as completion, so the
    // caller does not take a short range for a whole one.
    if (lastReadEnded_ && rangeReceived_ < rangeLength()) {
      logError("The answer to the range %llu-%llu ended after %llu of its %llu bytes",
               static_cast<unsigned long long>(rangeFirst_),
               static_cast<unsigned long long>(rangeLast_),
               static_cast<unsigned long long>(rangeReceived_),
               static_cast<unsigned long long>(rangeLength()));
      // The stream goes first because the report for a lost connection sleeps for 700 ms.
      closeStream();
      handleStreamError(platform::net::kStreamDomainHTTP, platform::net::kHttpConnectionLost);
      return HTTP_READ_FAILED;
    }
    // All bytes are here but the end has not been seen, so finishRange() looks for it. If the end
    // came with the last bytes, the code below completes at once.
    if (!lastReadEnded_ && rangeReceived_ == rangeLength())
      return finishRange();
  }
  // Without a range nothing here compares the bytes with Content-Length; the end of the stream
  // alone counts as complete.
  if (bytesRead == 0 || lastReadEnded_) {
    closeStream();
    return HTTP_READ_COMPLETE;
  }
  return HTTP_MORE_DATA_AVAILABLE;
}

// Tries to read one byte past the range to learn whether the answer really ends there. The end
// completes the range and an extra byte is fatal.
int HttpCommunicator::finishRange() {
  char extra = 0;
  HttpStream::ReadResult read = stream_->Read(&extra, 1, kReadStepWait);
  if (read.kind == Kind::kCancelled || cancelled_) {
    cancelled_ = true;
    return HTTP_READ_FAILED;
  }
  if (read.bytes > 0) {
    setError(kClassFatalHttp, lastStatus_, "The server sent more bytes than the range asked.");
    logError("The answer to the range %llu-%llu holds more bytes than asked",
             static_cast<unsigned long long>(rangeFirst_),
             static_cast<unsigned long long>(rangeLast_));
    closeStream();
    return HTTP_READ_FAILED;
  }
  if (read.kind == Kind::kEnd) {
    lastReadEnded_ = true;
    closeStream();
    return HTTP_READ_COMPLETE;
  }
  if (read.kind == Kind::kFailed) {
    mapStreamFailure();
    return HTTP_READ_FAILED;
  }
  // Nothing has arrived yet. The next step returns here without reading into the caller's buffer,
  // because rangeReceived_ has already reached the range's length.
  return HTTP_MORE_DATA_AVAILABLE;
}

bool HttpCommunicator::checkRangeAnswer() {
  auto refuse = [&](const std::string& message) {
    logError("%s", message.c_str());
    setError(kClassFatalHttp, lastStatus_, message);
    return false;
  };
  // For bytes 0 to 99 of 1000 this is "bytes 0-99/1000", which Content-Range must equal. With an
  // unknown total it is "bytes 0-99/", and the server's text must begin with that and go on after
  // the slash.
  const std::string asked = "bytes " + std::to_string(rangeFirst_) + "-" +
                            std::to_string(rangeLast_) + "/" +
                            (rangeTotal_ ? std::to_string(rangeTotal_) : std::string());
  // A server that ignores Range and sends the whole file with 200 is refused here, before its
  // bytes are counted as part of the range.
  if (lastStatus_ != 206)
    return refuse("The server answered the request for " + asked + " with status " +
                  std::to_string(lastStatus_) + " instead of the range.");
  std::string range;
  getResponseHeader("Content-Range", range);
  // Without a known total any total the server names is taken.
  const bool rangeMatches =
      rangeTotal_ ? range == asked : range.rfind(asked, 0) == 0 && range.size() > asked.size();
  if (!rangeMatches)
    return refuse("The server's Content-Range \"" + range + "\" is not the range asked, " + asked +
                  ".");
  std::string length;
  getResponseHeader("Content-Length", length);
  // Compared as text. A missing Content-Length passes, since the byte count in
  // downloadRemainingData() still catches a wrong length.
  if (!length.empty() && length != std::to_string(rangeLength()))
    return refuse("The server's Content-Length " + length + " is not the length of the range " +
                  asked + ".");
  return true;
}

bool HttpCommunicator::parseHeadersAndSaveCookies() {
  if (!stream_) {
    logWarn("parseHeadersAndSaveCookies : no valid stream available");
    return false;
  }
  if (responseParsed_)
    return true;  // this answer's header fields are taken and were no error
  // Status 0 means that no answer has been read, so the stream's own error is reported instead.
  if (stream_->status() == 0) {
    mapStreamFailure();
    return false;
  }
  // Cookies were stored by the layer's cookie store as the answer arrived.
  responseHeaders_ = stream_->headers();
  // The fields have to be stored before the status is judged, because setError() looks up
  // Retry-After in them.
  haveResponse_ = true;
  lastStatus_ = static_cast<int32_t>(stream_->status());
  if (handleHttpStatus(lastStatus_))
    return false;
  if (rangeAsked_ && !checkRangeAnswer())
    return false;
  // Set last, so that a refused answer is judged again on the next call instead of passing through
  // the early return above.
  responseParsed_ = true;
  return true;
}

bool HttpCommunicator::proxyAuthenticationNeeded(bool& ntlm) {
  ntlm = false;
  if (!stream_ || stream_->status() != 407)
    return false;
  platform::net::Challenge challenge = platform::net::ReadChallenge(407, stream_->headers());
  ntlm = challenge.scheme == platform::net::AuthScheme::kNtlm;
  return true;
}

// Returns true at once when there is no 407. Otherwise it repeats the request with credentials, at
// most twice, and on success buffer and bytesRead hold the start of the new answer.
bool HttpCommunicator::checkAuthFailAndRetry(char* buffer, size_t capacity, uint64_t& bytesRead) {
  bool ntlm = false;
  if (!proxyAuthenticationNeeded(ntlm))
    return true;
  // Deferred, so that only NTLM logins take the lock; it is then held over both attempts.
  std::unique_lock<NamedLock> ntlmHold(NtlmLock(), std::defer_lock);
  if (ntlm) {
    ntlmHold.lock();
    logTrace("Inside checkAuthFailAndRetry: NTLM detected, acquired critical section");
  }
  bool succeeded = false;
  for (int attempt = 0; attempt < 2; ++attempt) {
    Reopen outcome = applyCredentialsAndReopen();
    if (outcome == Reopen::kNotNeeded) {
      succeeded = true;
      break;
    }
    if (outcome == Reopen::kFailed) {
      logTrace("Inside checkAuthFailAndRetry: AuthError");
      break;
    }
    if (!stream_) {
      logTrace("Inside checkAuthFailAndRetry: AuthFail, readStream=NULL");
      break;
    }
    HttpStream::ReadResult read = blockingRead(buffer, capacity);
    if (read.kind != Kind::kData && read.kind != Kind::kEnd) {
      if (read.kind == Kind::kNothingYet)
        handleStreamError(platform::net::kStreamDomainPosix, 60);
      else
        mapStreamFailure();
      logTrace("Inside checkAuthFailAndRetry: AuthFail, bytesRead=-1");
      break;
    }
    bytesRead = read.bytes;
    lastReadEnded_ = read.kind == Kind::kEnd;
    // A first 407 leads to another try with the new challenge. A second one leaves the loop as
    // success, and handleHttpStatus() later reports it as kClassProxyAuthentication.
    if (stream_->status() == 407 && attempt == 0)
      continue;
    succeeded = true;
    break;
  }
  if (ntlm) {
    logTrace("Inside checkAuthFailAndRetry: Releasing NTLM critical section");
    ntlmHold.unlock();
  }
  return succeeded;
}

HttpCommunicator::Reopen HttpCommunicator::applyCredentialsAndReopen() {
  bool ntlm = false;
  if (!proxyAuthenticationNeeded(ntlm))
    return Reopen::kNotNeeded;
  // Read before closeStream(), which destroys the header fields it comes from.
  platform::net::Challenge challenge = platform::net::ReadChallenge(407, stream_->headers());
  closeStream();
  if (!challenge.present) {
    handleStreamError(0, 0);
    return Reopen::kFailed;
  }
  if (!challenge.scheme) {
    handleStreamError(platform::net::kStreamDomainHTTP, platform::net::kHttpAuthTypeUnsupported);
    return Reopen::kFailed;
  }
  if (settings_->isHttps == 1 && settings_->marrowduneInForce()) {
    logInfo(
        "Switching MarrowduneDownload to Off as we are downloading over HTTPS and proxy is "
        "available");
    settings_->switchOffMarrowdune();
  }
  // "DOMAIN\user": the domain goes to NTLM only, every scheme gets the user.
  request_.proxyCredentials = platform::net::CredentialsFor(
      *challenge.scheme, settings_->proxyUserName, settings_->proxyPassword);
  // The rest of request_, its method, URL and headers, stays as it was, so the same request goes
  // out again with the current proxy settings.
  if (session_)
    request_.proxy = session_->proxySettings();
  // openStream() has already mapped the failure while the stream existed; closing it then lets
  // callers find no stream.
  if (!openStream()) {
    closeStream();
    return Reopen::kFailed;
  }
  return Reopen::kReopened;
}

// Unlike cancel(), this sets no flag, so the communicator stays initialised. The mutex keeps the
// stream alive during the call.
void HttpCommunicator::interruptRead() {
  std::lock_guard hold(streamMutex_);
  if (stream_)
    stream_->Interrupt();
}

bool HttpCommunicator::cancel() {
  // Held to the end, so a second caller returns only after the first has finished its wait and
  // clean-up.
  lock_.acquire();
  if (!cancelled_) {
    initialised_ = false;
    requestOpen_ = false;
    // Set before the mutex is taken, which openStream() relies on when it checks the flag after
    // storing a new stream.
    cancelled_ = true;
    {
      std::lock_guard hold(streamMutex_);
      if (stream_)
        stream_->Cancel();  // ends a wait or read in progress at once
    }
    int polls = 0;
    // streamMutex_ is free again here. The busy thread may need it in openStream() or
    // closeStream(), and holding it would keep that thread from ever clearing inRead_.
    while (inRead_) {
      if (++polls > kCancelPolls) {
        logTrace("Someone is waiting on streams and still blocked. Fatal Condition");
        break;
      }
      Timing::Sleep(kCancelPoll);
    }
    // If the wait ran out, the stream and the answer are left alone, because the other thread may
    // still be using them.
    if (!inRead_) {
      closeStream();
      request_ = {};
      responseHeaders_.clear();
      haveResponse_ = false;
    }
  }
  lock_.release();
  return true;
}

// ---- Mapping failures to reports ----

void HttpCommunicator::setError(int32_t errorClass, int64_t code, const std::string& message) {
  lastError_.errorClass = errorClass;
  lastError_.extendedCode = code;
  lastError_.message = message;
  // Only the backoff class carries a waiting time; the other classes end here.
  if (errorClass != http_backoff_error)
    return;
  std::string retryAfter;
  getResponseHeader("Retry-After", retryAfter);
  lastError_.retryAfterSeconds = 0;
  if (retryAfter.empty())
    return;
  uint64_t seconds = 0;
  parseInteger(retryAfter.c_str(), seconds);
  lastError_.retryAfterSeconds = seconds;
  const uint64_t limit = settings_ ? settings_->retryAfterLimit : 60;
  // With a limit of 60, a Retry-After of 60 is still accepted and 61 turns the error fatal.
  // Without settings the limit is 60.
  if (seconds > limit) {
    logInfo(
        "Value in Retry-After Header (%d) is greater than the Maximum Retryable value (%d). "
        "Treating it as a Fatal error.",
        static_cast<int>(seconds), static_cast<int>(limit));
    lastError_.errorClass = kClassFatalHttp;
  }
}

// Chooses the error class for a failed stream, which matters beyond the log: the range probe
// passes lastError_ to RetryAccounting to decide whether to try again.
void HttpCommunicator::handleStreamError(int64_t domain, int64_t code) {
  using namespace platform::net;
  if (domain == kStreamDomainHTTP) {
    int32_t errorClass = kClassOtherStreamError;
    const char* message = "An unknown error has occured.";
    switch (code) {
      case kHttpProxyConnectFailure:
        logError(
            "Http -2094 encoutered: mapping it to server not reachable (this may be due to http "
            "proxy set by user)");
        setError(ERROR_HTTP_SERVER_UNREACHABLE, code, "http 2094 error (http proxy may be set)");
        return;
      case -1002:
        errorClass = kClassAuthentication;
        message = "The password was in a format not suitable for applying to the request.";
        break;
      case -1001:
        errorClass = kClassAuthentication;
        message = "The username was in a format not suitable for applying to the request.";
        break;
      case kHttpAuthTypeUnsupported:
        errorClass = kClassAuthentication;
        message = "The type of authentication to be applied to a request is not supported.";
        break;
      case kHttpConnectionLost:
        logError("Http connection dropped (-4 ISSUE encountered)");
        setError(ERROR_HTTP_CONNECTION_ERR, code, "Connection Dropped");
        // Holds up the calling thread, so every path that reports a lost connection takes at least
        // this long. The error is already set by then.
        Timing::Sleep(700ms);
        return;
      case kHttpBadUrl:
        errorClass = kClassNotFound;
        message = "Could not retreive url for request/response.";
        break;
      case kHttpRedirectionLoop:
        errorClass = kClassRedirectLoop;
        message = "A loop was detected during redirection.";
        break;
      case kHttpParseFailure:
        errorClass = kClassUnreadableResponse;
        message = "Could not parse the request/response.";
        break;
      default:
        break;
    }
    logError("Http error has occured - %ld", static_cast<long>(code));
    setError(errorClass, code, message);
    return;
  }
  if (domain == kStreamDomainPosix) {
    // The codes are in BSD numbering whatever the host, so they must not be compared with the
    // host's errno constants.
    if (code == 52 || code == 61) {
      logError("handleErrorDomainPosixError error has occured - %ld ERROR_HTTP_CONNECTION_ERR",
               static_cast<long>(code));
      setError(ERROR_HTTP_CONNECTION_ERR, code, PosixText(code));
    } else if (code == 60) {
      logError("handleErrorDomainPosixError error has occured - %ld HTTP Request Timeout",
               static_cast<long>(code));
      setError(http_timeout_error, 60, PosixText(60));
    } else {
      logError("handleErrorDomainPosixError error has occured - %ld ERROR_HTTP_SERVER_UNREACHABLE",
               static_cast<long>(code));
      setError(ERROR_HTTP_SERVER_UNREACHABLE, code, PosixText(code));
    }
    return;
  }
  if (domain == kStreamDomainNetDB) {
    logError("NetDBError error has occured - %ld", static_cast<long>(code));
    if (code == 8)
      setError(ERROR_HTTP_SERVER_UNREACHABLE, code, "Network unavailable.");
    else
      setError(kClassFatalHttp, code, "An unknown error has occured.");
    return;
  }
  // Every other domain (TLS among them: a certificate that fails verification
  // is fatal, never retried).
  const std::string text = std::strerror(errno);
  if (const char* name = DomainName(domain))
    logError("CFReadStreamGetError returned %s (%d, %ld)\n", name, static_cast<int>(domain),
             static_cast<long>(code));
  else
    logError("CFReadStreamGetError returned (%d, %ld)\n", static_cast<int>(domain),
             static_cast<long>(code));
  setError(kClassFatalHttp, code, text);
}

// Returns true when the status is an error, which is then already in lastError_.
bool HttpCommunicator::handleHttpStatus(int32_t status) {
  // Statuses outside this list are errors, including redirects that were not followed: a 301
  // arriving here ends as kClassFatalHttp.
  if (status == 100 || (status >= 200 && status <= 206) || status == 304)
    return false;
  const bool single = settings_ && settings_->isSingleStreamFileDownload;
  const bool noRetry = settings_ && settings_->noRetryInForce;
  int32_t errorClass = kClassFatalHttp;
  switch (status) {
    case 401:
      errorClass = kClassAuthentication;
      break;
    case 404:
      errorClass = kClassNotFound;
      break;
    case 407:
      errorClass = kClassProxyAuthentication;
      break;
    case 408:
      // noRetryInForce comes before the other choices. Without it, a single-stream download gets
      // the backoff class, which honours Retry-After, and others get a timeout.
      errorClass = noRetry ? kClassFatalHttp : single ? http_backoff_error : http_timeout_error;
      break;
    case 429:
      errorClass = single && !noRetry ? http_backoff_error : kClassFatalHttp;
      break;
    case 503:
    case 504:
      // A 503 for a single stream thus becomes http_backoff_error, and for a download in several
      // streams ERROR_HTTP_INTERMITTENT.
      errorClass = noRetry  ? kClassFatalHttp
                   : single ? http_backoff_error
                            : ERROR_HTTP_INTERMITTENT;
      break;
    default:
      logError("Http error has occured - %d", status);
      break;
  }
  // setError() may still turn a backoff into a fatal error when Retry-After exceeds the limit, so
  // errorClass is not always the class that is stored.
  setError(errorClass, status, "");
  logError("The error has come and the http error code is - %d", status);
  return true;
}

}  // namespace dle
