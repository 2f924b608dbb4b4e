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
// certificates always verified.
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
