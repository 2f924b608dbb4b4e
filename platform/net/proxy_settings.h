#pragma once

#include <string>

namespace platform::net {

// The machine's proxy settings: the http_proxy, https_proxy and no_proxy environment
// variables (https_proxy and no_proxy also in capitals; HTTP_PROXY is not read, as any CGI
// request could set it). A snapshot: Read() again to pick up a change.
struct ProxySettings {
  std::string httpProxy{};  // "host:port" or a proxy URL; empty: direct
  std::string httpsProxy{};
  std::string noProxy{};  // comma-separated host names and domain suffixes, or "*"

  static ProxySettings Read();

  // The proxy for a request URL ("" when the request goes direct).
  std::string ProxyFor(const std::string& url) const;
};

// Whether `host` is excluded by a no_proxy list: "*", an exact name, or a domain suffix
// (".example.com" and "example.com" both exclude "a.example.com"), compared without case.
bool HostExcluded(const std::string& host, const std::string& noProxy);

// The scheme and host of a URL in lower case (the host without port, brackets or user).
struct UrlParts {
  std::string scheme;
  std::string host;
};
UrlParts SplitUrl(const std::string& url);

}  // namespace platform::net
