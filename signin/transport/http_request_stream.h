#pragma once

#include <mutex>

#include "signin/transport/http_request.h"

namespace platform::net {
class HttpStream;
}

namespace talvo::kvl::internal {

// The library's one transport: an exchange on the host layer's HTTP stream,
// driven on the sending thread. The request's time-out T is the longest
// silence allowed and 2T the longest whole exchange; redirects are followed,
// cookies kept in the process's store, bodies decoded, the environment's proxy
// used (answered with the request's proxy credentials when it asks), and
// certificates always verified. A transfer not complete by 2T is 6, never a
// success. Headers become one set (a later name replaces an earlier one)
// ending with the body's Content-Length; a body that is not UTF-8 is not sent
// (5). Failures map by the URL-error numbering: -1009 to -1002 give 3, -1001
// gives 6, -999 gives 7, an untrusted or expired certificate and every other
// code 16; the network domain's 306 to 311 give 8, its others 3.
class HttpRequestMac : public HttpRequest {
 public:
  HttpRequestMac() = default;
  ~HttpRequestMac() override = default;

  HttpRequestStatus SendHttpRequestSyncInternal() override;
  void Cancel() override;

 private:
  std::mutex lock_;
  platform::net::HttpStream* current_ = nullptr;  // the exchange in progress, under lock_
};

// The standard form of a standard field name ("cache-control" becomes
// "Cache-Control"); other names as they stand.
std::string StandardHeaderName(const std::string& name);

}  // namespace talvo::kvl::internal
