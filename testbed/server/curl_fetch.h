#pragma once

#include <curl/curl.h>

#include <string>

#include "testbed/server/test_server.h"

namespace testbed {

// A one-shot libcurl request for the testbed's self-tests.
struct FetchOptions {
  std::string method = "GET";  // "HEAD" asks for no body
  std::string range{};         // "0-99"
  Headers headers{};
  std::string body{};     // sent with POST and PUT
  std::string ca_file{};  // empty: the system's trust store
  std::string proxy{};
  std::string proxy_user{};  // "user:password", or "DOMAIN\\user:password" for NTLM
  long proxy_auth = CURLAUTH_ANY;
  bool tunnel = false;  // CONNECT through the proxy even for http
  bool follow_redirects = false;
  bool decode_gzip = false;
  long timeout_ms = 10000;
};

struct FetchResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body{};
  Headers headers{};  // of the last response
  double seconds = 0;

  std::string header(const std::string& name) const;  // case-insensitive, "" when absent
  bool has_header(const std::string& name) const;
};

FetchResult Fetch(const std::string& url, const FetchOptions& options = {});

}  // namespace testbed
