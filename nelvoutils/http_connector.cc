/*
 * Sends one HTTP request at a time per connector and turns the outcome into a number: 0 when an
 * answer came without an error status, the status itself for most errors, and separate codes for
 * local and proxy failures. SendHTTPRequest builds the message once; Attempt opens a stream,
 * collects the answer until a deadline and hands a finished one to ReadAnswer. A 407 comes back as
 * 190 and starts a loop that adds credentials and tries again. Cancel reaches a running send
 * through state guarded by streamMutex_. The asynchronous call runs the same SendHTTPRequest on a
 * single worker thread.
 */
#include "nelvoutils/http_connector.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <optional>

#include "nelvoutils/gzip_inflate.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/nelvo_log.h"
#include "nelvoutils/os_utils.h"
#include "nelvoutils/string_utils.h"
#include "nelvoutils/url_utils.h"
#include "platform/net/url.h"
#include "platform/text.h"
#include "platform/timing.h"

using platform::net::HttpStream;

namespace {

constexpr const char* kClassName = "HTTPConnector";
constexpr const char* kBuildVersion = "5.4.0.534";
// How many times a 407 may open an authentication pass. Two passes are the rule; a third one
// happens only when a server-credential re-send in the second pass meets the proxy's 407
// again, and it ends the 401/407 alternation.
constexpr int kMaxAuthPasses = 3;
constexpr size_t kReadPiece = 64 * 1024;
// Longest header name or value that ReadAnswer passes on to the caller; a longer one is skipped
// with a warning.
constexpr size_t kMaxHeaderText = 2047;
constexpr const char* kRedacted = "<redacted>";

// Names of header fields and query parameters that carry tokens or service keys ("api_key",
// "x-api-key", ...).
bool SecretName(const std::string& name) {
  // Matching is by substring, so access_token and X-Auth-Token are caught, and so is an unrelated
  // name that happens to contain one of the parts.
  std::string lower = platform::AsciiLower(name);
  for (const char* part : {"token", "api_key", "api-key", "apikey"})
    if (lower.find(part) != std::string::npos)
      return true;
  return false;
}

// Header fields whose values are secrets: never in a log line.
bool SecretHeader(const std::string& name) {
  // Authorization is not in this list because SendHTTPRequest drops that request header from its
  // log text altogether.
  std::string lower = platform::AsciiLower(name);
  return lower == "cookie" || lower == "set-cookie" || lower == "proxy-authorization" ||
         SecretName(lower);
}

// The address with the values of secret query parameters left out.
std::string AddressForLog(const std::string& address) {
  size_t query = address.find('?');
  if (query == std::string::npos)
    return address;
  std::string out = address.substr(0, query + 1);
  std::string rest = address.substr(query + 1);
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find_first_of("&#", start);
    std::string piece =
        rest.substr(start, end == std::string::npos ? std::string::npos : end - start);
    size_t eq = piece.find('=');
    if (eq != std::string::npos && SecretName(piece.substr(0, eq)))
      piece = piece.substr(0, eq + 1) + kRedacted;
    out += piece;
    if (end == std::string::npos)
      break;
    out += rest[end];
    if (rest[end] == '#') {  // the fragment goes as it is
      out += rest.substr(end + 1);
      break;
    }
    start = end + 1;
  }
  return out;
}

std::string BuildAddress(const HTTPRequestInfo& info) {
  std::string address = info.host;
  if (info.port != 0)
    address += ":" + std::to_string(info.port);
  return address + info.path;
}

// Refuses text longer than kMaxHeaderText as well as bytes with the high bit set, so a false
// answer does not always mean a foreign character.
bool Ascii(const std::string& text) {
  return text.size() <= kMaxHeaderText &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c & 0x80) == 0; });
}

// The request headers in the order they are set: the defaults the caller did not set, then
// the caller's own, each only with a name and a value (or, when the caller asks, an empty one).
platform::net::HeaderList RequestHeaders(const HTTPRequestInfo& info) {
  platform::net::HeaderList list;
  // A name already in the list gets its value replaced in place, so no field is sent twice. Where
  // a default was set first, a caller's user-agent changes the value but keeps the default's
  // spelling and position.
  auto add = [&](const std::string& name, const std::string& value, bool allowEmpty = false) {
    if (name.empty() || (value.empty() && !allowEmpty))
      return;
    for (auto& [existing, existingValue] : list) {
      if (platform::EqualsIgnoringAsciiCase(existing,
                                            name)) {  // header names are compared without case
        existingValue = value;
        return;
      }
    }
    list.emplace_back(name, value);
  };
  // Finding the name in the caller's map is enough to skip the default, even when the value there
  // is empty. With sendEmptyHeaders off, an empty Connection therefore puts no Connection field in
  // the list at all.
  auto addDefault = [&](const char* name, const char* value) {
    if (info.headers.find(name) == info.headers.end())
      add(name, value);
  };
  addDefault("User-Agent", "Vandry");
  addDefault("Content-Type", "text/xml; charset=utf-8");
  addDefault("Connection", "close");
  if (info.compression)
    addDefault("Accept-Encoding", "compress, gzip");
  for (const auto& [name, value] : info.headers)
    add(name, value, info.sendEmptyHeaders);
  return list;
}

// The comparison is exact, so only these upper-case spellings send info.body. For other methods
// the body is ignored and no length is added.
bool SendsBody(const HTTPRequestInfo& info) {
  return info.method == "PUT" || info.method == "POST";
}

}  // namespace

HTTPConnector::HTTPConnector() = default;

HTTPConnector::~HTTPConnector() {
  // The worker uses this object until its completion function has returned.
  worker_.join();
}

void HTTPConnector::setLogger(nelvo::Logger* logger) {
  logger_ = logger;
}

// A refused empty name leaves the earlier pair in force. The name is also what SendHTTPRequest
// tests to tell whether a second proxy pass is worthwhile. An empty password is accepted.
bool HTTPConnector::setProxyCredentials(const std::string& userName, const std::string& password) {
  if (userName.empty()) {
    nelvo::UtilityLog(logger_, nelvo::kLogTrace, kClassName,
                      "Empty userName while setting proxy credentials for HTTP request");
    return false;
  }
  proxyUser_ = userName;
  proxyPassword_ = password;
  return true;
}

// Takes only streamMutex_, because a running send holds sendMutex_ until it ends. The flag covers
// moments without an open stream, such as the gap between two attempts: the next Attempt sees it
// and returns 5. True means that a request was under way, not that it had yet stopped.
bool HTTPConnector::Cancel() {
  std::lock_guard<std::mutex> lock(streamMutex_);
  if (!inRequest_)
    return false;
  cancelled_ = true;
  // The stream cannot disappear during this call: Attempt clears the pointer under the same mutex
  // before its stream is destroyed.
  if (currentStream_)
    currentStream_->Cancel();
  return true;
}

// The outputs can be filled for an error result too: a 404 returns 404 with its headers and body.
// Start with both empty, as AsyncWorker does, because the first attempt adds to responseHeaders
// without clearing it.
int32_t HTTPConnector::SendHTTPRequest(const HTTPRequestInfo& info,
                                       std::map<std::string, std::string>& responseHeaders,
                                       std::string& responseBody) {
  if (info.host.empty() || info.method.empty()) {
    nelvo::UtilityLog(logger_, nelvo::kLogError, kClassName,
                      "Invalid arguments to SendHTTPRequest");
    return 4;
  }
  // Held through all authentication passes, so a second caller waits here until the first request
  // is completely finished.
  std::lock_guard<std::mutex> sending(sendMutex_);
  {
    std::lock_guard<std::mutex> lock(streamMutex_);
    // Clearing the flag at the start means that a Cancel counts only for the request during which
    // it arrives.
    inRequest_ = true;
    cancelled_ = false;
  }
  std::string address = BuildAddress(info);
  platform::net::HeaderList headers = RequestHeaders(info);
  {
    std::string headerText;
    for (const auto& [name, value] : info.headers) {
      if (platform::AsciiLower(name) == "authorization")
        continue;
      headerText += name + " : " + (SecretHeader(name) ? kRedacted : value) + "\n";
    }
    nelvo::UtilityLog(logger_, nelvo::kLogInfo, kClassName,
                      "Sending HTTP request message: Method: %s || URL: %s || Timeout: %d || "
                      "Compression: %s || Request headers: %s",
                      info.method.c_str(), AddressForLog(address).c_str(), info.timeout,
                      info.compression ? "true" : "false", headerText.c_str());
  }

  // The request message lives for the whole send, so credentials applied in a pass travel
  // with every later attempt.
  platform::net::Request request;
  request.method = info.method;
  request.url = address;
  request.headers = headers;
  request.sendEmptyHeaders = info.sendEmptyHeaders;
  if (SendsBody(info)) {
    // An empty body still says so: servers wait for a body, or refuse, without a length.
    char length[16];
    // The number is padded on the left to five places: 12 bytes give three spaces and 12. Longer
    // numbers take the room they need.
    std::snprintf(length, sizeof length, "%5d", static_cast<int>(info.body.size()));
    // The length is always taken from the body. A caller's own field, in whatever case, has to go
    // first or the message would carry two.
    std::erase_if(request.headers, [](const auto& header) {
      return platform::AsciiLower(header.first) == "content-length";
    });
    request.headers.emplace_back("Content-Length", length);
    request.body = info.body;
    request.sendBody = true;
  }

  HTTPAnswer answer;
  int32_t result = Attempt(info, request, answer, responseHeaders, responseBody);
  // Entered only by a 407, so a 401 to the first attempt is returned as it is. With a proxy user
  // set, 407, 407, 407 runs two passes and ends as 191. The sequence 407, 407, 401, 407 reaches a
  // third pass: the second pass answers the 401 with server credentials, and the new 407 keeps the
  // loop going.
  for (int pass = 1; result == 190; ++pass) {
    responseBody.clear();
    responseHeaders.clear();
    // answer still holds the 407 behind the 190, and its challenge decides the scheme. A challenge
    // that cannot be used ends the request with 5.
    if (!applyAuthenticationCredentials(request, answer, proxyUser_, proxyPassword_, logger_)) {
      result = 5;
      break;
    }
    result = Attempt(info, request, answer, responseHeaders, responseBody);
    // The proxy let the request through and the server now asks. The proxy credentials stay in
    // request, so the repeated message carries both sets.
    if (result == 401) {
      responseBody.clear();
      if (!applyAuthenticationCredentials(request, answer, serverUser_, serverPassword_, logger_)) {
        result = 5;
        break;
      }
      result = Attempt(info, request, answer, responseHeaders, responseBody);
      // In the first pass the repeated request is final whatever it returns, even 190. In the
      // second, continue lets the loop condition decide: only another 190 goes on.
      if (pass == 1 || pass >= kMaxAuthPasses)
        break;
      continue;  // a 407 now opens one more pass
    }
    // 191 tells the caller that the proxy still refused after credentials were applied. Without a
    // proxy user this is settled in the first pass, since a repeat would send nothing new.
    if (result == 190 && (pass >= 2 || proxyUser_.empty())) {
      result = 191;
      break;
    }
  }

  std::string responseText;
  for (const auto& [name, value] : responseHeaders)
    responseText += name + " : " + (SecretHeader(name) ? kRedacted : value) + "\n";
  nelvo::UtilityLog(logger_, nelvo::kLogInfo, kClassName,
                    "Received HTTP response:\nURL = %s\nResponse code = %d\nResponse headers:\n%s",
                    AddressForLog(address).c_str(), static_cast<int>(lastStatus_),
                    responseText.c_str());
  std::lock_guard<std::mutex> lock(streamMutex_);
  inRequest_ = false;
  return result;
}

void HTTPConnector::LogProxyDetection(const platform::net::ProxySettings& settings) {
  // Returns whether a proxy was set, so that the line about no proxy appears only when both kinds
  // are empty.
  auto log = [&](const std::string& proxy, const char* kind) {
    if (proxy.empty())
      return false;
    nelvo::UtilityLog(logger_, nelvo::kLogInfo, kClassName, "Proxy Detected - Direct (%s)", kind);
    // The proxy's address without any credentials written into it.
    std::string shown = proxy;
    size_t scheme = shown.find("://");
    size_t at = shown.rfind('@');
    if (at != std::string::npos)
      shown = (scheme != std::string::npos && scheme < at ? shown.substr(0, scheme + 3) : "") +
              shown.substr(at + 1);
    nelvo::UtilityLog(logger_, nelvo::kLogInfo, kClassName, "Proxy URL: %s", shown.c_str());
    return true;
  };
  bool http = log(settings.httpProxy, "http");
  bool https = log(settings.httpsProxy, "https");
  if (!http && !https)
    nelvo::UtilityLog(logger_, nelvo::kLogInfo, kClassName, "No default proxy present on machine");
}

// One round trip on a stream of its own. Returns 0 or an HTTP error status from a finished answer,
// 190 for a 407, 2 when time ran out, 5 when cancelled or not opened, and otherwise a code from
// ResultForStreamError. answer changes only when a status line was read, so after 190 or 401 it
// belongs to that very reply.
int32_t HTTPConnector::Attempt(const HTTPRequestInfo& info, const platform::net::Request& base,
                               HTTPAnswer& answer, std::map<std::string, std::string>& headers,
                               std::string& body) {
  StringUtils::GenerateUUID(cancelId_);
  nelvo::UtilityLog(logger_, nelvo::kLogDebug, kClassName, "URL: %s",
                    AddressForLog(base.url).c_str());
  platform::net::Request request = base;
  // Read again for each attempt and set only on this copy, so base keeps just what the attempts
  // share.
  request.proxy = platform::net::ProxySettings::Read();
  // Checked while the body arrives: an endless answer ends at the cap, not at the time-out.
  request.maxBodyBytes = std::max<size_t>(info.maxResponseBytes, 1);
  LogProxyDetection(*request.proxy);

  HttpStream stream;
  {
    std::lock_guard<std::mutex> lock(streamMutex_);
    // The check and the publishing of the stream share one lock. Otherwise a Cancel falling
    // between them would find no stream to stop and its flag would go unseen until the wait had
    // ended.
    if (cancelled_)
      return 5;
    currentStream_ = &stream;
  }
  // Declared after stream and therefore destroyed before it on every way out, so currentStream_
  // never points to a dead stream.
  struct Detach {
    HTTPConnector* self;
    ~Detach() {
      std::lock_guard<std::mutex> lock(self->streamMutex_);
      self->currentStream_ = nullptr;
    }
  } detach{this};

  // A stream that cannot be opened gives 5 whatever the error; the finer codes by domain are used
  // only for failures after opening. The error is kept in lastError_ in both cases.
  if (!stream.Open(request)) {
    if (stream.state() == HttpStream::State::kCancelled)
      return 5;
    streamError_ = true;
    lastError_ = stream.error().stream;
    nelvo::UtilityLog(logger_, nelvo::kLogError, kClassName, "Stream error: %d, %d",
                      static_cast<int>(lastError_.domain), lastError_.code);
    return 5;
  }

  // The whole answer must arrive within the time-out; 0 or less waits not at all.
  std::string collected;
  if (info.timeout > 0) {
    auto deadline = platform::Timing::Deadline(std::chrono::seconds(info.timeout));
    // Each round adds room for a full piece and then cuts back to what arrived: with 1000 bytes
    // held, the buffer grows to 66536, and a read of 500 leaves 1500. Data and nothing-yet keep
    // the loop going; an end or a failure leaves it before the deadline.
    while (std::chrono::steady_clock::now() < deadline) {
      size_t had = collected.size();
      collected.resize(had + kReadPiece);
      HttpStream::ReadResult read = stream.ReadUntil(collected.data() + had, kReadPiece, deadline);
      collected.resize(had + read.bytes);
      if (read.kind != HttpStream::ReadResult::kData &&
          read.kind != HttpStream::ReadResult::kNothingYet)
        break;
    }
  }
  HttpStream::State state = stream.state();
  nelvo::UtilityLog(logger_, nelvo::kLogDebug, kClassName, "HTTP stream status received: %d.",
                    static_cast<int>(state));

  int32_t result = 0;
  // Cancellation is judged before the stream's state, so a request cancelled just as its answer
  // completed still gives 5 and delivers no body.
  bool cancelled;
  {
    std::lock_guard<std::mutex> lock(streamMutex_);
    cancelled = cancelled_;
  }
  if (cancelled || state == HttpStream::State::kCancelled) {
    result = 5;
  } else if (state == HttpStream::State::kFailed) {
    const platform::net::TransportError& error = stream.error();
    nelvo::UtilityLog(logger_, nelvo::kLogError, kClassName, "Stream error: %d, %d",
                      static_cast<int>(error.stream.domain), error.stream.code);
    if (error.url.code == platform::net::kUrlDataLengthExceedsMaximum)
      nelvo::UtilityLog(logger_, nelvo::kLogError, kClassName,
                        "The answer's body passed its limit of %zu bytes: the answer is refused",
                        request.maxBodyBytes);
    streamError_ = true;
    lastError_ = error.stream;
    result = ResultForStreamError(error.stream);
  } else if (state == HttpStream::State::kEnded) {
    result = ReadAnswer(stream, answer, headers, body, collected);
  } else {
    result = 2;  // still opening or reading when the wait ended
  }

  auto encoding = headers.find("Content-Encoding");
  // The size limit for received bytes is handed to the inflater as well. If inflating fails, the
  // body stays as received and the result does not change. Content-Encoding remains in headers
  // after success, so the caller must not inflate again.
  if (encoding != headers.end() && encoding->second.find("gzip") != std::string::npos) {
    std::string inflated;
    if (StringUtils::GzipInflate(body, inflated, request.maxBodyBytes))
      body = std::move(inflated);
    else
      nelvo::UtilityLog(logger_, nelvo::kLogWarn, kClassName, "Some error occured in unzip");
  }
  return result;
}

// Called only for a stream that has ended. It splits the reply in two: answer gets the status and
// the full header list for the authentication step, while the caller's map gets the headers that
// pass Ascii. The body is moved out of collected, so that buffer is not to be used afterwards.
int32_t HTTPConnector::ReadAnswer(HttpStream& stream, HTTPAnswer& answer,
                                  std::map<std::string, std::string>& headers, std::string& body,
                                  std::string& collected) {
  int32_t result = 0;
  if (stream.status() == 0) {
    // Nothing readable came back as a status line: a protocol failure, never a success.
    nelvo::UtilityLog(logger_, nelvo::kLogError, kClassName,
                      "Unable to get Response Header properties");
    result = 68;
  } else {
    answer.status = stream.status();
    answer.headers = stream.headers();
    lastStatus_ = answer.status;
    nelvo::UtilityLog(logger_, nelvo::kLogInfo, kClassName, "HTTP status code received: %d.",
                      static_cast<int>(answer.status));
    if (answer.status == 407) {
      nelvo::UtilityLog(
          logger_, nelvo::kLogError, kClassName,
          "HTTP Request Status code received: 407. The proxy requires authentication.");
      result = 190;
    } else if (answer.status >= 400 && answer.status <= 599) {
      nelvo::UtilityLog(logger_, nelvo::kLogError, kClassName, "received response code %d",
                        static_cast<int>(answer.status));
      result = static_cast<int32_t>(answer.status);
    }
    nelvo::UtilityLog(logger_, nelvo::kLogDebug, kClassName, "Reading HTTP response header...");
    if (answer.headers.empty())
      nelvo::UtilityLog(logger_, nelvo::kLogError, kClassName, "Response Header count is 0.");
    int index = 0;
    // The map holds one value per name, so of two Set-Cookie fields only the last survives. index
    // counts skipped fields too and thus gives the position in the reply.
    for (const auto& [name, value] : answer.headers) {
      if (Ascii(name) && Ascii(value))
        headers[name] = value;
      else
        nelvo::UtilityLog(logger_, nelvo::kLogWarn, kClassName,
                          "Unable to get HTTP response header key and value at index %d", index);
      ++index;
    }
  }
  nelvo::UtilityLog(logger_, nelvo::kLogDebug, kClassName, "Reading HTTP response message...");
  if (collected.empty())
    nelvo::UtilityLog(logger_, nelvo::kLogError, kClassName, "Response message is empty");
  else
    body = std::move(collected);
  return result;
}

// Groups transport failures by the domain that reported them. In the SSL domain three certificate
// errors have codes of their own, 97 to 99; other SSL errors share 70 with unknown domains. 68 is
// also what ReadAnswer returns when no status was read.
int32_t HTTPConnector::ResultForStreamError(const platform::net::StreamError& error) {
  using namespace platform::net;
  switch (error.domain) {
    case kStreamDomainPosix:
    case kStreamDomainOSStatus:
    case kStreamDomainMach:
      return 65;
    case kStreamDomainNetDB:
      return 66;
    case kStreamDomainNetServices:
      return 67;
    case kStreamDomainHTTP:
      return 68;
    case kStreamDomainSystemConfiguration:
      return 69;
    case kStreamDomainSSL:
      if (error.code == kSslUnknownRoot)
        return 97;
      if (error.code == kSslNoRootCertificate)
        return 98;
      if (error.code == kSslCertificateExpired)
        return 99;
      return 70;
    default:
      return 70;
  }
}

// Chooses credentials to suit the challenge in the last answer and stores them in request, which
// SendHTTPRequest keeps for its later attempts. It sends nothing itself. False means that request
// was left unchanged.
bool HTTPConnector::applyAuthenticationCredentials(platform::net::Request& request,
                                                   const HTTPAnswer& answer,
                                                   const std::string& userName,
                                                   const std::string& password,
                                                   nelvo::Logger* logger) {
  platform::net::Challenge challenge = platform::net::ReadChallenge(answer.status, answer.headers);
  if (!challenge.present) {
    nelvo::UtilityLog(logger, nelvo::kLogError, kClassName,
                      "Failed to create authentication object from response in "
                      "applyAuthenticationCredentials");
    return false;
  }
  // A challenge was found, but none with a scheme that can be answered. The check must precede the
  // dereference of scheme below.
  if (!challenge.scheme) {
    nelvo::UtilityLog(logger, nelvo::kLogError, kClassName,
                      "Failed to create proxy authentication object. Stream error: %d, %d in "
                      "applyAuthenticationCredentials",
                      static_cast<int>(platform::net::kStreamDomainHTTP),
                      platform::net::kHttpAuthTypeUnsupported);
    return false;
  }
  platform::net::Credentials credentials =
      platform::net::CredentialsFor(*challenge.scheme, userName, password);
  // The status tells who asked: 407 is the proxy, otherwise the server. Each has its own slot, so
  // answering one keeps the other's credentials.
  if (answer.status == 407)
    request.proxyCredentials = credentials;
  else
    request.serverCredentials = credentials;
  return true;
}

std::string HTTPConnector::GetUserAgentString(const std::string& name) {
  std::string text = name + "/" + kBuildVersion + "/Mac";
  OSVersion version;
  if (GetCurrentOSVersion(version))
    text += "-" + std::to_string(version.major) + "." + std::to_string(version.minor);
  return text;
}

bool HTTPConnector::ParseURL(const std::string& address, HTTPRequestInfo& request) {
  // Split by the host layer's URL type (an address without a scheme is taken
  // as http); the port of an https address reads 443 whatever it names.
  const bool hasScheme = address.find("://") != std::string::npos;
  std::optional<platform::net::Url> url =
      platform::net::Url::Parse(hasScheme ? address : "http://" + address);
  if (!url) {
    request.host.clear();
    request.path.clear();
    request.port = 80;
    return false;
  }
  request.host = url->host;
  // Taking the path from its second character relies on the parsed path holding at least the
  // leading slash.
  request.path = url->path.substr(1) + (url->query.empty() ? "" : "?" + url->query) +
                 (url->fragment.empty() ? "" : "#" + url->fragment);
  request.port = url->scheme == "https" ? 443 : static_cast<int32_t>(url->effectivePort());
  return true;
}

std::string HTTPConnector::AppendQueryParameters(
    const std::string& address, const std::map<std::string, std::string>& parameters) {
  return AppendURLQueryParameters(address, parameters);
}

// Returns 0 once the worker has been started; the result of the request itself goes to the
// callback, on the worker thread. 4 or 5 means that nothing was started and the callback will not
// run.
int32_t HTTPConnector::SendHTTPRequestAsync(const HTTPRequestInfo& request, void* userData,
                                            HTTPAsyncCallback callback) {
  bool idle = false;
  // Claimed in one atomic step before the shared request fields are touched, so of two
  // simultaneous callers only one goes on. Later failures in this function have to release it
  // again.
  if (!busy_.compare_exchange_strong(idle, true)) {
    nelvo::UtilityLog(logger_, nelvo::kLogError, kClassName,
                      "SendHTTPRequestAsync: Another async request already in progress ");
    return 4;
  }
  if (request.host.empty() || request.method.empty()) {
    busy_ = false;
    nelvo::UtilityLog(logger_, nelvo::kLogError, kClassName,
                      "SendHTTPRequestAsync: Invalid arguments");
    return 4;
  }
  // Has to come before the fields are overwritten and the thread object is reused. The wait is
  // short, because busy_ is cleared as the worker's last step.
  worker_.join();  // the previous worker has finished its request; collect it
  asyncRequest_ = request;
  asyncUserData_ = userData;
  asyncCallback_ = callback;
  if (!worker_.create(&HTTPConnector::AsyncWorker, this)) {
    busy_ = false;
    nelvo::UtilityLog(logger_, nelvo::kLogError, kClassName,
                      "SendHTTPRequestAsync: Failed in thread creation");
    return 5;
  }
  return 0;
}

// Runs one request and reports it. headers and body are locals of this function, so the callback
// must not keep references to them. A null callback is allowed: the request is still sent and its
// answer dropped.
void HTTPConnector::AsyncWorker(void* self) {
  auto* connector = static_cast<HTTPConnector*>(self);
  std::map<std::string, std::string> headers;
  std::string body;
  int32_t result = connector->SendHTTPRequest(connector->asyncRequest_, headers, body);
  if (connector->asyncCallback_)
    connector->asyncCallback_(result, headers, body, connector->asyncUserData_);
  // Cleared only after the callback has returned. A callback that starts another asynchronous
  // request on the same connector therefore gets 4, instead of making the worker wait for itself
  // in join.
  connector->busy_ = false;
}
