#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>

#include "platform/unique_fd.h"
#include "testbed/server/test_server.h"

// Helpers for tests of HTTP clients.
namespace testsupport {

// Requests go direct unless the test names a proxy.
inline void ClearProxyEnvironment() {
  for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "no_proxy", "NO_PROXY"})
    unsetenv(name);
}

// The header names a request carried, in lower case.
inline std::set<std::string> HeaderNames(const testbed::RecordedRequest& request) {
  std::set<std::string> names;
  for (const auto& [name, value] : request.headers) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    names.insert(lower);
  }
  return names;
}

// A TCP peer on 127.0.0.1 that takes one connection, keeps the request's bytes exactly as they
// arrived (head and a Content-Length body), answers with fixed bytes and closes: for answers
// no HTTP server would give, and for looking at a request's raw text.
class RawPeer {
 public:
  explicit RawPeer(std::string reply) : reply_(std::move(reply)) {
    listener_.reset(socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        listen(listener_.get(), 4) != 0)
      std::abort();
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RawPeer() {
    shutdown(listener_.get(), SHUT_RDWR);  // ends an accept that no client came to
    thread_.join();
  }
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;

  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The request's bytes; read it after the exchange has ended.
  const std::string& request() const { return request_; }

 private:
  void Serve() {
    platform::UniqueFd client(accept(listener_.get(), nullptr, nullptr));
    if (!client.valid())
      return;
    char buffer[4096];
    size_t wanted = std::string::npos;
    while (request_.size() < wanted) {
      ssize_t got = read(client.get(), buffer, sizeof buffer);
      if (got <= 0)
        break;
      request_.append(buffer, static_cast<size_t>(got));
      size_t end = request_.find("\r\n\r\n");
      if (end != std::string::npos && wanted == std::string::npos) {
        size_t length = request_.find("Content-Length:");
        wanted = end + 4 +
                 (length != std::string::npos && length < end
                      ? std::strtoul(request_.c_str() + length + 15, nullptr, 10)
                      : 0);
      }
    }
    (void)!write(client.get(), reply_.data(), reply_.size());
  }

  std::string reply_;
  std::string request_;
  platform::UniqueFd listener_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace testsupport
