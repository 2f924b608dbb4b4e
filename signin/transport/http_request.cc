/*
 * Builds HTTP requests, sends them with retries and turns answer codes into the library's
 * statuses. The connector functions fill a request record; SendHttpRequestSync then runs attempts
 * on the calling thread, copies out each attempt's response and waits between tries. Two pieces of
 * process-wide state link the senders to cancellation: a shutdown flag with its condition
 * variable, and a list of the requests being sent. CancelAllRequests sets the flag first, then
 * wakes the waiting senders and cancels the listed requests; nothing here clears the flag again.
 */
#include "signin/transport/http_request.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>

#include "platform/timing.h"
#include "signin/foundation/signin_os_utils.h"
#include "signin/foundation/with_logger.h"
#include "signin/transport/http_request_stream.h"

namespace talvo::kvl::internal {
namespace {

// The process-wide state of the request layer.
std::atomic<bool> g_shutdown{false};
// Held while g_shutdown is set and while a back-off tests it, so the wake-up cannot fall between
// the test and the wait.
std::mutex g_backOffLock;
std::condition_variable g_backOff;
std::mutex g_inFlightLock;
// Borrowed pointers under g_inFlightLock. A request stays listed through its back-off waits too,
// so its owner must keep it alive until SendHttpRequestSync returns.
std::list<HttpRequest*> g_inFlight;

constexpr int kLongestBackOffSeconds = 5;

// The name is stored as a bare pointer, so it must outlive the request; the callers pass string
// literals.
std::unique_ptr<HttpRequest> MakeRequest(const char* name, int32_t method, const std::string& url,
                                         const StringPairList& headers, const StringPairList& query,
                                         const std::string& body, bool keepRawBody) {
  if (url.empty())
    return nullptr;
  auto request = std::make_unique<HttpRequestMac>();
  request->SetName(name);
  request->GetData()
      .SetMethod(method)
      .SetUrl(url)
      .SetHeaders(headers)
      .SetQuery(query)
      .SetBody(body)
      .SetKeepRawBody(keepRawBody);
  return request;
}

}  // namespace

HttpRestRequestData& HttpRestRequestData::SetMethod(int32_t method) {
  method_ = method;
  return *this;
}
HttpRestRequestData& HttpRestRequestData::SetUrl(const std::string& url) {
  url_ = url;
  return *this;
}
HttpRestRequestData& HttpRestRequestData::SetHeaders(const StringPairList& headers) {
  headers_ = headers;
  return *this;
}
HttpRestRequestData& HttpRestRequestData::SetBody(const std::string& body) {
  body_ = body;
  return *this;
}
HttpRestRequestData& HttpRestRequestData::SetQuery(const StringPairList& query) {
  query_ = query;
  return *this;
}
HttpRestRequestData& HttpRestRequestData::SetTimeout(int32_t seconds) {
  timeout_ = seconds;
  return *this;
}
HttpRestRequestData& HttpRestRequestData::SetKeepRawBody(bool keep) {
  keepRawBody_ = keep;
  return *this;
}
HttpRestRequestData& HttpRestRequestData::SetSendEmptyHeaders(bool send) {
  sendEmptyHeaders_ = send;
  return *this;
}
HttpRestRequestData& HttpRestRequestData::SetProxyUserName(const std::string& user) {
  proxyUserName_ = user;
  return *this;
}
HttpRestRequestData& HttpRestRequestData::SetProxyPassword(const std::string& password) {
  proxyPassword_ = password;
  return *this;
}
HttpRestRequestData& HttpRestRequestData::SetResponse(const HttpRestResponseData& response) {
  response_ = response;
  return *this;
}

std::string HttpRestRequestData::GetMethod() const {
  switch (method_) {
    case kHttpMethodPost:
      return "POST";
    case kHttpMethodGet:
      return "GET";
    case kHttpMethodPut:
      return "PUT";
    case kHttpMethodDelete:
      return "DELETE";
    default:
      return "UNKNOWN";
  }
}

// Takes effect with the next exchange, which reads the credentials from the record. An empty
// password is accepted.
int32_t HttpRequest::SetProxyCredentials(const std::string& user, const std::string& password) {
  if (user.empty())
    return 1;
  data_.SetProxyUserName(user).SetProxyPassword(password);
  return 0;
}

HttpRequestStatus HttpRequest::SendHttpRequestSync(HttpRequest* request,
                                                   HttpRestResponseData& response, int32_t& timeout,
                                                   uint32_t retries) {
  if (request == nullptr)
    return kHttpRequestNotBuilt;
  const char* name = request->GetName();
  if (g_shutdown.load()) {
    WithLogger(name, [](Logger& log) {
      log.Info("%s: Request started after shutdown requested, CANCELLED", "SendHttpRequestSync");
    });
    return kHttpRequestCancelled;
  }
  request->GetData().SetTimeout(timeout);
  {
    std::lock_guard lock(g_inFlightLock);
    g_inFlight.push_back(request);
  }

  HttpRequestStatus status = kHttpRequestNotSet;
  unsigned long attempts = 0;
  int seed = 1;
  for (;;) {
    WithLogger(name,
               [](Logger& log) { log.Info("%s: Request about to start", "SendHttpRequestSync"); });
    status = request->SendHttpRequestSyncInternal();
    response = request->GetData().GetResponse();
    // These two can also come from an answer: 408 maps to a time-out, and 410, 411, 413, 414 and
    // 417 map to a connection failure, so those are sent again too.
    if (status != kHttpRequestTimedOut && status != kHttpRequestConnectionFailure)
      break;
    // With retries at 2 the third failure makes attempts 3 and ends the loop; with 0 there is one
    // attempt and no wait.
    if (++attempts > retries)
      break;
    WithLogger(name, [attempts](Logger& log) {
      log.Info("%s: retry count: %lu", "SendHttpRequestSync", attempts);
    });
    seed *= 2;
    // The seed runs 2, 4, 8, and the cap turns the 8 and whatever follows into 5.
    const int seconds = std::min(seed, kLongestBackOffSeconds);
    std::unique_lock lock(g_backOffLock);
    const auto deadline = platform::Timing::Deadline(std::chrono::seconds(seconds));
    g_backOff.wait_until(lock, deadline, [] { return g_shutdown.load(); });
    // Shutdown during the wait ends the loop with the last attempt's status, 3 or 6, rather than
    // 7.
    if (g_shutdown.load())
      break;
  }

  {
    // Finds nothing if a cancel loop has already cleared the list. Taking the lock still matters:
    // it waits for a loop in progress, so the caller cannot destroy the request while Cancel runs
    // on it.
    std::lock_guard lock(g_inFlightLock);
    g_inFlight.remove(request);
  }
  WithLogger(name, [](Logger& log) { log.Info("%s: Request complete", "SendHttpRequestSync"); });
  return status;
}

void HttpRequest::CancelAllRequests() {
  WithLogger("HttpRequest", [](Logger& log) { log.Info("%s Invoked", "CancelAllRequests"); });
  {
    std::lock_guard lock(g_backOffLock);
    g_shutdown.exchange(true);
  }
  g_backOff.notify_all();
  CancelAllInFlightRequets();
}

// Holds the list's lock across each Cancel, which takes the request's own lock inside it. Code
// that holds a request's lock must therefore not take g_inFlightLock. Called alone, this leaves
// g_shutdown as it was, so new requests still start.
void HttpRequest::CancelAllInFlightRequets() {
  std::lock_guard lock(g_inFlightLock);
  if (g_inFlight.empty())
    return;
  const int count = static_cast<int>(g_inFlight.size());
  WithLogger("HttpRequest", [count](Logger& log) {
    log.Info("%s: In-flight requests %d", "CancelAllInFlightRequets", count);
  });
  for (HttpRequest* request : g_inFlight) {
    if (request != nullptr)
      request->Cancel();
  }
  g_inFlight.clear();
}

// Codes without a case of their own count as success, among them 302, 418, 506 and the -1 of a
// missing answer, so a caller that needs a 2xx must look at responseCode as well.
HttpRequestStatus HttpRequest::MapResponseCode(int16_t code) {
  switch (code) {
    case 401:
      return kHttpRequestUnauthorized;
    case 404:
      return kHttpRequestNotFound;
    case 407:
      return kHttpRequestProxyFailure;
    case 408:
      return kHttpRequestTimedOut;
    case 429:
      return kHttpRequestTooManyRequests;
    case 410:
    case 411:
    case 413:
    case 414:
    case 417:
      return kHttpRequestConnectionFailure;
    case 400:
    case 402:
    case 403:
    case 405:
    case 406:
    case 409:
    case 412:
    case 415:
    case 416:
      return kHttpRequestClientError;
    default:
      if (code >= 500 && code <= 505)
        return kHttpRequestServerError;
      return kHttpRequestSuccess;
  }
}

// Does not ask for the raw body, so the response's rawBody stays empty.
std::unique_ptr<HttpRequest> HttpRestConnectorForPost(const std::string& url,
                                                      const StringPairList& headers,
                                                      const StringPairList& query,
                                                      const std::string& body) {
  return MakeRequest("HttpRestConnectorForPost", kHttpMethodPost, url, headers, query, body, false);
}

std::unique_ptr<HttpRequest> HttpRestConnectorForGet(const std::string& url,
                                                     const StringPairList& headers,
                                                     const StringPairList& query,
                                                     const std::string& body, bool keepRawBody) {
  return MakeRequest("HttpRestConnectorForGet", kHttpMethodGet, url, headers, query, body,
                     keepRawBody);
}

std::unique_ptr<HttpRequest> HttpRestConnectorForDelete(const std::string& url,
                                                        const StringPairList& headers,
                                                        const StringPairList& query) {
  return MakeRequest("HttpRestConnectorForDelete", kHttpMethodDelete, url, headers, query, "",
                     false);
}

bool FindHeaderValue(const StringPairList& headers, const std::string& name, std::string& value) {
  for (const auto& [key, found] : headers) {
    if (key == name) {
      value = found;
      return true;
    }
  }
  return false;
}

void SetCurrentThreadName(std::string name) {
  OSUtils::RestoreThreadName(name);
}

}  // namespace talvo::kvl::internal
