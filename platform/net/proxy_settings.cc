/*
 * Copies proxy settings out of the environment and decides which proxy string applies to a request
 * URL. Read() fills a ProxySettings, and ProxyFor() works from those stored strings alone. It
 * picks a proxy by scheme, then lets HostExcluded() veto it by walking the comma-separated list.
 */
#include "platform/net/proxy_settings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/net/url.h"
#include "platform/text.h"

namespace platform::net {

namespace {

std::string Env(const char* name) {
  // getenv returns null for an unset variable, so unset and set-but-empty both become an empty
  // string.
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

std::string_view Trim(std::string_view text) {
  // The cast is needed because isspace is undefined for negative char values.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

}  // namespace

ProxySettings ProxySettings::Read() {
  ProxySettings settings;
  settings.httpProxy = Env("http_proxy");
  settings.httpsProxy = Env("https_proxy");
  if (settings.httpsProxy.empty())
    settings.httpsProxy = Env("HTTPS_PROXY");
  settings.noProxy = Env("no_proxy");
  if (settings.noProxy.empty())
    settings.noProxy = Env("NO_PROXY");
  return settings;
}

bool HostExcluded(const std::string& host, const std::string& noProxy) {
  std::string name = AsciiLower(host);
  std::string_view list(noProxy);
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string entry = AsciiLower(Trim(list.substr(0, comma)));
    // Without the npos case, comma + 1 would wrap to 0 and the loop would never end.
    list.remove_prefix(comma == std::string_view::npos ? list.size() : comma + 1);
    if (entry == "*")
      return true;
    if (!entry.empty() && entry.front() == '.')
      entry.erase(0, 1);
    if (entry.empty())
      continue;
    if (name == entry)
      return true;
    // The dot check keeps matches on label boundaries: with "example.com", "a.example.com" has '.'
    // at index 13 - 11 - 1 = 1, but "badexample.com" has 'd' at index 2.
    if (name.size() > entry.size() && name.ends_with(entry) &&
        name[name.size() - entry.size() - 1] == '.')
      return true;
  }
  return false;
}

std::string ProxySettings::ProxyFor(const std::string& url) const {
  const std::optional<Url> parsed = Url::Parse(url);
  // A URL that does not parse gets httpProxy and skips the exclusion list.
  const std::string& proxy = parsed && parsed->scheme == "https" ? httpsProxy : httpProxy;
  if (proxy.empty() || (parsed && HostExcluded(parsed->hostName(), noProxy)))
    return {};
  return proxy;
}

}  // namespace platform::net
