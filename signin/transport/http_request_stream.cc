/*
 * Runs one HTTP exchange on the host layer's stream and turns what happened into a status and a
 * response. The sending thread builds the request, opens the stream and reads it piece by piece
 * under two deadlines, then judges the end state, so a partial answer can still be reported beside
 * a failure. Cancel may come from another thread; lock_, the current stream pointer and the
 * cancelled flag are what the two share. The embedded response is replaced in one step at the end,
 * so an early return leaves it as it was.
 */
#include "signin/transport/http_request_stream.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string_view>
#include <vector>

#include "platform/net/credentials.h"
#include "platform/net/http_stream.h"
#include "platform/timing.h"
#include "signin/foundation/kvl_http_constants.h"
#include "signin/foundation/with_logger.h"

namespace talvo::kvl::internal {
namespace {

using platform::net::HttpStream;
using platform::net::UrlErrorDomain;

constexpr char kComponent[] = "HTTPRequestMac";
constexpr char kDelegate[] = "HttpRequestDelegate";
constexpr size_t kReadPiece = 64 * 1024;
// The services answer with JSON documents of a few KiB: a body (after decoding) beyond this
// fails the request instead of filling memory.
constexpr size_t kMaxResponseBody = 4 << 20;

// Folds ASCII letters only, whatever the locale: 'A' is 65, and 65 + 32 is 'a'.
bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// FindHeaderValue compares exactly, so these spellings are the ones callers must look up. The
// array's size is written out and has to grow with the list.
constexpr std::array<std::string_view, 44> kStandardNames = {
    "Accept",
    "Accept-Ranges",
    "Access-Control-Allow-Origin",
    "Age",
    "Allow",
    "Authorization",
    "Cache-Control",
    "Connection",
    "Content-Disposition",
    "Content-Encoding",
    "Content-Language",
    "Content-Length",
    "Content-Location",
    "Content-MD5",
    "Content-Range",
    "Content-Security-Policy",
    "Content-Type",
    "Cookie",
    "Date",
    "ETag",
    "Expect",
    "Expires",
    "Host",
    "If-Modified-Since",
    "If-None-Match",
    "Keep-Alive",
    "Last-Modified",
    "Link",
    "Location",
    "Pragma",
    "Proxy-Authenticate",
    "Proxy-Authorization",
    "Proxy-Connection",
    "Referer",
    "Retry-After",
    "Server",
    "Set-Cookie",
    "Strict-Transport-Security",
    "Transfer-Encoding",
    "Upgrade",
    "User-Agent",
    "Vary",
    "Via",
    "WWW-Authenticate",
};

// The status a failed exchange stands for, by the URL-session numbering.
HttpRequestStatus StatusForFailure(const platform::net::UrlError& error) {
  if (error.domain == UrlErrorDomain::kUrl) {
    if (error.code >= -1009 && error.code <= -1002)
      return kHttpRequestConnectionFailure;
    if (error.code == platform::net::kUrlCancelled)
      return kHttpRequestCancelled;
    if (error.code == platform::net::kUrlTimedOut)
      return kHttpRequestTimedOut;
    // Other URL failures get a status that SendHttpRequestSync does not retry.
    return kHttpRequestNotSet;
  }
  if (error.code >= 306 && error.code <= 311)
    return kHttpRequestProxyFailure;
  return kHttpRequestConnectionFailure;
}

// The request's headers as one set: a later field of the same name (in any
// case) replaces the earlier one, and the body's Content-Length comes last,
// replacing any given one.
platform::net::HeaderList HeaderSet(const StringPairList& given, size_t bodyLength) {
  platform::net::HeaderList set;
  auto put = [&set](const std::string& name, const std::string& value) {
    auto same = std::find_if(set.begin(), set.end(),
                             [&](const auto& field) { return SameName(field.first, name); });
    // Erasing and appending moves a repeated name to the end with its latest spelling: A, B, a
    // leaves B, a.
    if (same != set.end())
      set.erase(same);
    set.emplace_back(name, value);
  };
  for (const auto& [name, value] : given)
    put(name, value);
  put(kHeaderContentLength, std::to_string(bodyLength));
  return set;
}

// Without a '?' find gives npos, and substr then keeps the whole URL.
std::string WithoutQuery(const std::string& url) {
  return url.substr(0, url.find('?'));
}

}  // namespace

std::string StandardHeaderName(const std::string& name) {
  for (std::string_view standard : kStandardNames) {
    if (SameName(standard, name))
      return std::string(standard);
  }
  return name;
}

HttpRequestStatus HttpRequestMac::SendHttpRequestSyncInternal() {
  const HttpRestRequestData& data = GetData();
  HttpRestResponseData fresh;
  fresh.status = kHttpRequestSuccess;

  std::string url = data.GetUrl();
  std::string query;
  if (!data.GetQuery().empty() && BuildQueryString(&data.GetQuery(), query) && !query.empty())
    url += "?" + query;
  // Queries can carry tokens and codes: the log shows the address alone.
  WithLogger(kComponent, [&](Logger& log) {
    log.Info("%s: Calling endpoint %s", "SendHttpRequestSyncInternal", WithoutQuery(url).c_str());
  });

  if (!IsValidUtf8(data.GetBody()))
    return kHttpRequestNotBuilt;
  platform::net::Request request;
  request.method = data.GetMethod();
  request.url = url;
  request.headers = HeaderSet(data.GetHeaders(), data.GetBody().size());
  request.sendEmptyHeaders = data.GetSendEmptyHeaders();
  request.body = data.GetBody();
  // A GET goes out without its body even when the record holds one.
  request.sendBody = request.method != "GET";
  request.followRedirects = true;
  request.decodeBody = true;
  request.maxBodyBytes = kMaxResponseBody;
  request.useCookies = true;
  if (!data.GetProxyUserName().empty())
    request.proxyCredentials = platform::net::Credentials{
        data.GetProxyUserName(), data.GetProxyPassword(), platform::net::AuthScheme::kAny};

  const int32_t timeout = data.GetTimeout();
  HttpStream stream;
  {
    std::lock_guard lock(lock_);
    // The check, the opening and the publishing of the stream share one lock hold. A Cancel
    // therefore comes either before, and is seen here, or after, and finds the stream.
    if (IsCancelled())
      return kHttpRequestCancelled;
    if (!stream.Open(request))
      return kHttpRequestNotBuilt;
    current_ = &stream;
  }
  // Declared after the stream, so destroyed before it: current_ is cleared on every later return
  // path while the stream still exists.
  struct Detach {
    HttpRequestMac* self;
    ~Detach() {
      std::lock_guard lock(self->lock_);
      self->current_ = nullptr;
    }
  } detach{this};

  // T is the longest silence, 2T the whole exchange; a time-out of 0 or less
  // leaves no time at all.
  bool timedOut = timeout <= 0;
  bool responseLogged = false;
  std::string body;
  if (!timedOut) {
    // The 2LL widens the product, so a large time-out cannot overflow 32 bits.
    const auto whole = platform::Timing::Deadline(std::chrono::seconds(2LL * timeout));
    std::vector<char> buffer(kReadPiece);
    for (;;) {
      // Set anew for each read, so arriving data extends it, but the read still stops at `whole`.
      // With T = 2, one byte a second keeps the silence limit away and the exchange ends at 4
      // seconds.
      const auto idle = platform::Timing::Deadline(std::chrono::seconds(timeout));
      HttpStream::ReadResult read =
          stream.ReadUntil(buffer.data(), buffer.size(), std::min(idle, whole));
      if (!responseLogged && (stream.state() == HttpStream::State::kOpen ||
                              stream.state() == HttpStream::State::kEnded)) {
        responseLogged = true;
        const long status = stream.status();
        WithLogger(kDelegate, [status](Logger& log) {
          log.Error("", "Received Response with status %ld", status);
        });
      }
      if (read.bytes > 0) {
        body.append(buffer.data(), read.bytes);
        const unsigned long bytes = read.bytes;
        WithLogger(kDelegate, [bytes](Logger& log) {
          log.Info("URLSessionDataTask didReceiveData %lu bytes", bytes);
        });
      }
      if (read.kind == HttpStream::ReadResult::kNothingYet) {
        timedOut = true;
        break;
      }
      if (read.kind != HttpStream::ReadResult::kData)
        break;
      // A stream that keeps having data ready would not report kNothingYet, so the whole limit is
      // checked here as well.
      if (std::chrono::steady_clock::now() >= whole) {
        timedOut = true;
        break;
      }
    }
  }

  // What the completion reports.
  const HttpStream::State state = stream.state();
  std::string failure;
  // Cancellation is judged first, so it wins over a failure or time-out that coincides with it.
  // Both are tested because Cancel stops the stream before it sets the flag.
  if (IsCancelled() || state == HttpStream::State::kCancelled) {
    fresh.status = kHttpRequestCancelled;
    failure = "cancelled";
  } else if (state == HttpStream::State::kFailed) {
    fresh.status = StatusForFailure(stream.error().url);
    failure = stream.error().text.empty() ? "transfer failed" : stream.error().text;
  } else if (timedOut || state != HttpStream::State::kEnded) {
    // A transfer that did not complete in time is a time-out, never a success.
    fresh.status = kHttpRequestTimedOut;
    failure = "The request timed out.";
  }
  if (!failure.empty()) {
    WithLogger(kDelegate, [&failure](Logger& log) {
      log.Error("", "URL Session became didCompleteWithError : %s", failure.c_str());
    });
  }
  // Status 0 means no answer arrived, and responseCode keeps its default of -1. After a late
  // time-out the code, headers and partial body are still filled in.
  if (stream.status() != 0) {
    fresh.responseCode = static_cast<int16_t>(stream.status());
    for (const auto& [name, value] : stream.headers())
      fresh.headers.emplace_back(StandardHeaderName(name), value);
    if (stream.status() == 401 && platform::net::ReadChallenge(401, stream.headers()).scheme ==
                                      platform::net::AuthScheme::kBasic) {
      WithLogger(kDelegate, [](Logger& log) {
        log.Error("", "Got didReceiveChallenge %s", "NSURLAuthenticationMethodHTTPBasic");
      });
    }
  }
  if (!body.empty()) {
    fresh.body = std::move(body);
  } else {
    WithLogger(kDelegate, [](Logger& log) { log.Error("", "Got empty response"); });
  }

  // Only a completed exchange is judged by its code; a transfer failure keeps the status set
  // above.
  if (fresh.status == kHttpRequestSuccess)
    fresh.status = MapResponseCode(fresh.responseCode);
  // rawBody is the body as the stream decoded it, not the bytes on the wire.
  if (data.GetKeepRawBody())
    fresh.rawBody = fresh.body;
  const HttpRequestStatus result = fresh.status;
  GetData().SetResponse(fresh);
  return result;
}

void HttpRequestMac::Cancel() {
  WithLogger(kComponent, [](Logger& log) { log.Info("%s: invoked", "Cancel"); });
  // The lock keeps the stream alive during the call, since Detach needs it before the stream can
  // go. With no exchange running only the flag is set.
  std::lock_guard lock(lock_);
  if (current_ != nullptr)
    current_->Cancel();
  MarkCancelled();
}

}  // namespace talvo::kvl::internal
