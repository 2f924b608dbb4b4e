#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "nelvoutils/logger.h"
#include "nelvoutils/posix_thread.h"
#include "platform/net/http_stream.h"

// One HTTP request as the installer's callers describe it. The address is `host`, then ":"
// and `port` when `port` is not 0, then `path`.
struct HTTPRequestInfo {
  std::string host;
  std::string path;
  std::string method;
  std::map<std::string, std::string> headers;
  std::string body;     // sent with "PUT" and "POST" only
  int32_t timeout = 0;  // seconds the send waits for the answer; 0 or less: none at all
  int32_t port = 0;
  bool compression = false;  // ask for gzip-compressed answers
  // The caller's headers with an empty value are sent with it (as "Name:");
  // otherwise they are left out.
  bool sendEmptyHeaders = false;
  // The most body bytes the answer may have, inflated or not; one more ends the exchange
  // with 65. The services' answers are documents of a few KiB.
  size_t maxResponseBytes = kDefaultMaxResponseBytes;

  static constexpr size_t kDefaultMaxResponseBytes = 4 << 20;
};

// Completion of an asynchronous request, on the connector's worker thread; the two containers
// are valid only during the call.
typedef void (*HTTPAsyncCallback)(int32_t result, std::map<std::string, std::string>& headers,
                                  std::string& body, void* userData);

// The last answer of an exchange: what an authentication pass works from.
struct HTTPAnswer {
  long status = 0;
  platform::net::HeaderList headers;
};

// The installer's HTTP client: one request at a time, answered with a small result code:
//   0     an answer whose status is below 400 or above 599 (redirects are not followed)
//   400-599  the answer's status (but 407)
//   2     the wait ended before the answer was complete
//   4     invalid arguments (empty host or method)
//   5     the request could not be made or sent, credentials could not be applied, or the
//         request was cancelled
//   65-70 transport failures by class (socket, name resolution, network services, HTTP
//         protocol including an answer without a status line, system configuration, TLS);
//         an answer whose body passes the request's maxResponseBytes is 65
//   97, 98, 99  certificate of an unknown root, without a root, expired
//   190   the last answer is the proxy's 407 after a server-credential re-send
//   191   proxy authentication failed
// A proxy's 407 is answered with the proxy credentials (Basic, Digest or NTLM); a server's
// 401 after that with the server credentials; a third pass is the last, so the 401/407
// alternation ends. Gzip-encoded bodies are inflated. POST and PUT always carry
// Content-Length, an empty body too. Log lines never show Authorization, Proxy-Authorization,
// cookies, or a header or query parameter whose name holds "token", "api_key", "api-key" or
// "apikey" (shown as "<redacted>"), nor a proxy address's credentials.
class HTTPConnector {
 public:
  HTTPConnector();
  // Waits for a running asynchronous request to finish.
  ~HTTPConnector();
  HTTPConnector(const HTTPConnector&) = delete;
  HTTPConnector& operator=(const HTTPConnector&) = delete;

  void setLogger(nelvo::Logger* logger);
  // False (credentials unchanged) for an empty user name.
  bool setProxyCredentials(const std::string& userName, const std::string& password);

  int32_t SendHTTPRequest(const HTTPRequestInfo& request,
                          std::map<std::string, std::string>& responseHeaders,
                          std::string& responseBody);
  // 0: started, the outcome comes through `callback`; 4: busy or invalid arguments; 5: no
  // worker thread.
  int32_t SendHTTPRequestAsync(const HTTPRequestInfo& request, void* userData,
                               HTTPAsyncCallback callback);

  // Ends the request in progress (synchronous or asynchronous) from any thread; it returns 5.
  // False when no request is in progress.
  bool Cancel();

  // Sets the credentials for the scheme the answer's challenge asks for on the request. A
  // user name "DOMAIN\user" gives the domain to NTLM; other schemes get the user alone.
  static bool applyAuthenticationCredentials(platform::net::Request& request,
                                             const HTTPAnswer& answer, const std::string& userName,
                                             const std::string& password, nelvo::Logger* logger);

  // "<name>/5.4.0.534/Mac-<major>.<minor>", or ".../Mac" when the system version is unknown.
  static std::string GetUserAgentString(const std::string& name);
  // Fills host (an IPv6 literal in brackets, never the user information), path
  // (after the host's "/", query and fragment included) and port (443 for
  // https whatever the address names, else the named port or 80) from an
  // address; an address without a scheme is taken as http. False, with an
  // empty host, for an address that is no URL (a port that is no number).
  static bool ParseURL(const std::string& address, HTTPRequestInfo& request);
  static std::string AppendQueryParameters(const std::string& address,
                                           const std::map<std::string, std::string>& parameters);

  // The result code of a transport failure.
  static int32_t ResultForStreamError(const platform::net::StreamError& error);

  long lastHttpStatus() const { return lastStatus_; }
  const platform::net::StreamError& lastStreamError() const { return lastError_; }
  bool streamErrorSeen() const { return streamError_; }
  bool busy() const { return busy_; }

 private:
  int32_t Attempt(const HTTPRequestInfo& info, const platform::net::Request& request,
                  HTTPAnswer& answer, std::map<std::string, std::string>& headers,
                  std::string& body);
  int32_t ReadAnswer(platform::net::HttpStream& stream, HTTPAnswer& answer,
                     std::map<std::string, std::string>& headers, std::string& body,
                     std::string& collected);
  void LogProxyDetection(const platform::net::ProxySettings& settings);
  static void AsyncWorker(void* self);

  std::string proxyUser_;
  std::string proxyPassword_;
  nelvo::Logger* logger_ = nullptr;

  // The pending asynchronous request.
  HTTPRequestInfo asyncRequest_;
  void* asyncUserData_ = nullptr;
  HTTPAsyncCallback asyncCallback_ = nullptr;
  PosixThread worker_;
  std::atomic<bool> busy_{false};

  std::string cancelId_;  // made fresh for every attempt; names the attempt in the log
  std::string serverUser_;
  std::string serverPassword_;

  bool streamError_ = false;
  long lastStatus_ = 0;
  platform::net::StreamError lastError_;

  std::mutex sendMutex_;    // one request at a time
  std::mutex streamMutex_;  // the running attempt's stream, for Cancel()
  platform::net::HttpStream* currentStream_ = nullptr;
  bool inRequest_ = false;
  bool cancelled_ = false;  // the request in progress was cancelled
};
