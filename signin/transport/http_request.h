#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "signin/foundation/signin_string_utils.h"
#include "signin/transport/http_rest_response_data.h"

namespace talvo::kvl::internal {

inline constexpr HttpRequestStatus kHttpRequestSuccess = 0;
inline constexpr HttpRequestStatus kHttpRequestConnectionFailure = 3;
inline constexpr HttpRequestStatus kHttpRequestNotBuilt = 5;
inline constexpr HttpRequestStatus kHttpRequestTimedOut = 6;
inline constexpr HttpRequestStatus kHttpRequestCancelled = 7;
inline constexpr HttpRequestStatus kHttpRequestProxyFailure = 8;
inline constexpr HttpRequestStatus kHttpRequestUnauthorized = 9;
inline constexpr HttpRequestStatus kHttpRequestClientError = 12;
inline constexpr HttpRequestStatus kHttpRequestNotFound = 13;
inline constexpr HttpRequestStatus kHttpRequestTooManyRequests = 14;
inline constexpr HttpRequestStatus kHttpRequestServerError = 15;
inline constexpr HttpRequestStatus kHttpRequestNotSet = 16;

enum HttpRequestMethod : int32_t {
  kHttpMethodPost = 0,
  kHttpMethodGet = 1,
  kHttpMethodPut = 2,
  kHttpMethodDelete = 3,
  kHttpMethodUnset = 255,
};

// Everything one request carries. Setters return the record so that calls
// chain; lists are replaced by copies.
class HttpRestRequestData {
 public:
  HttpRestRequestData& SetMethod(int32_t method);
  HttpRestRequestData& SetUrl(const std::string& url);
  HttpRestRequestData& SetHeaders(const StringPairList& headers);
  HttpRestRequestData& SetBody(const std::string& body);
  HttpRestRequestData& SetQuery(const StringPairList& query);
  HttpRestRequestData& SetTimeout(int32_t seconds);
  HttpRestRequestData& SetKeepRawBody(bool keep);
  HttpRestRequestData& SetProxyUserName(const std::string& user);
  HttpRestRequestData& SetProxyPassword(const std::string& password);
  HttpRestRequestData& SetResponse(const HttpRestResponseData& response);
  // A header with an empty value goes out with no value; without this the host
  // layer drops it. For the peers that expect such a header to be there.
  HttpRestRequestData& SetSendEmptyHeaders(bool send);

  // "POST", "GET", "PUT", "DELETE", or "UNKNOWN".
  std::string GetMethod() const;
  const std::string& GetUrl() const { return url_; }
  const StringPairList& GetHeaders() const { return headers_; }
  const std::string& GetBody() const { return body_; }
  const StringPairList& GetQuery() const { return query_; }
  int32_t GetTimeout() const { return timeout_; }
  const HttpRestResponseData& GetResponse() const { return response_; }
  bool GetKeepRawBody() const { return keepRawBody_; }
  const std::string& GetProxyUserName() const { return proxyUserName_; }
  const std::string& GetProxyPassword() const { return proxyPassword_; }
  bool GetSendEmptyHeaders() const { return sendEmptyHeaders_; }

 private:
  int32_t method_ = kHttpMethodUnset;
  std::string url_;
  StringPairList headers_;
  std::string body_;
  StringPairList query_;
  int32_t timeout_ = 60;
  HttpRestResponseData response_;
  bool keepRawBody_ = false;
  std::string proxyUserName_;
  std::string proxyPassword_;
  bool sendEmptyHeaders_ = false;
};

// One library HTTP request. It is sent once, through SendHttpRequestSync,
// which retries connection failures and time-outs with a back-off and which
// CancelAllRequests can stop for good.
class HttpRequest {
 public:
  HttpRequest() = default;
  virtual ~HttpRequest() = default;
  HttpRequest(const HttpRequest&) = delete;
  HttpRequest& operator=(const HttpRequest&) = delete;

  // One exchange from the request data: refreshes the embedded response and
  // returns its status (5 or 7 leave the response as it was).
  virtual HttpRequestStatus SendHttpRequestSyncInternal() = 0;
  // Ends a running exchange, and any later one, with 7. Any thread.
  virtual void Cancel() = 0;

  // 1 (nothing stored) for an empty user name, else 0.
  int32_t SetProxyCredentials(const std::string& user, const std::string& password);

  const char* GetName() const { return name_; }
  void SetName(const char* name) { name_ = name; }
  HttpRestRequestData& GetData() { return data_; }
  const HttpRestRequestData& GetData() const { return data_; }
  bool IsCancelled() const { return cancelled_.load(); }

  // Sends `request` (every attempt with `timeout` seconds) and copies its
  // response into `response` after each attempt. Statuses 3 and 6 are
  // repeated up to `retries` times, after waits of 2, 4, then 5 seconds.
  // After CancelAllRequests: 7 at once, nothing sent, `response` untouched.
  // A null request gives 5.
  static HttpRequestStatus SendHttpRequestSync(HttpRequest* request, HttpRestResponseData& response,
                                               int32_t& timeout, uint32_t retries);
  // Shuts the request layer down for the rest of the process: ends every
  // back-off wait and cancels every request in flight.
  static void CancelAllRequests();
  static void CancelAllInFlightRequets();

  // The status an HTTP answer's code stands for.
  static HttpRequestStatus MapResponseCode(int16_t code);

 protected:
  // Sets the cancelled flag; true when it was already set.
  bool MarkCancelled() { return cancelled_.exchange(true); }

 private:
  const char* name_ = "HttpRequest";
  HttpRestRequestData data_;
  std::atomic<bool> cancelled_{false};
};

// New requests of the platform's transport; none for an empty URL.
std::unique_ptr<HttpRequest> HttpRestConnectorForPost(const std::string& url,
                                                      const StringPairList& headers,
                                                      const StringPairList& query,
                                                      const std::string& body);
std::unique_ptr<HttpRequest> HttpRestConnectorForGet(const std::string& url,
                                                     const StringPairList& headers,
                                                     const StringPairList& query,
                                                     const std::string& body, bool keepRawBody);
std::unique_ptr<HttpRequest> HttpRestConnectorForDelete(const std::string& url,
                                                        const StringPairList& headers,
                                                        const StringPairList& query);

// The value of the first pair named exactly `name` (case counts). False, with
// `value` untouched, when there is none.
bool FindHeaderValue(const StringPairList& headers, const std::string& name, std::string& value);

// Gives the calling thread back a name it had before.
void SetCurrentThreadName(std::string name);

}  // namespace talvo::kvl::internal
