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

  // The proxy for a request URL ("" when the request goes direct). The URL's
  // host is compared with the no_proxy list in lower case, without the
  // brackets of an IPv6 literal.
  std::string ProxyFor(const std::string& url) const;
};

// Whether `host` is excluded by a no_proxy list: "*", an exact name, or a domain suffix
// (".example.com" and "example.com" both exclude "a.example.com"), compared without case.
bool HostExcluded(const std::string& host, const std::string& noProxy);

}  // namespace platform::net
