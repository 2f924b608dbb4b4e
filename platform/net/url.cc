#include "platform/net/url.h"

#include <curl/curl.h>

#include <memory>

namespace platform::net {
namespace {

struct UrlHandleFree {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};

bool Part(CURLU* handle, CURLUPart part, std::string& out) {
  char* value = nullptr;
  if (curl_url_get(handle, part, &value, 0) != CURLUE_OK || value == nullptr)
    return false;
  out = value;
  curl_free(value);
  return true;
}

}  // namespace

std::optional<Url> Url::Parse(const std::string& text) {
  std::unique_ptr<CURLU, UrlHandleFree> handle(curl_url());
  if (!handle ||
      curl_url_set(handle.get(), CURLUPART_URL, text.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE | CURLU_PATH_AS_IS) != CURLUE_OK)
    return std::nullopt;
  Url url;
  if (!Part(handle.get(), CURLUPART_SCHEME, url.scheme) ||
      !Part(handle.get(), CURLUPART_HOST, url.host) || url.host.empty())
    return std::nullopt;
  std::string zone;
  if (Part(handle.get(), CURLUPART_ZONEID, zone) && !zone.empty() && url.host.back() == ']')
    url.host.insert(url.host.size() - 1, "%25" + zone);
  Part(handle.get(), CURLUPART_USER, url.user);
  Part(handle.get(), CURLUPART_PASSWORD, url.password);
  std::string port;
  if (Part(handle.get(), CURLUPART_PORT, port))
    url.port = static_cast<uint32_t>(std::stoul(port));
  if (!Part(handle.get(), CURLUPART_PATH, url.path) || url.path.empty())
    url.path = "/";
  Part(handle.get(), CURLUPART_QUERY, url.query);
  Part(handle.get(), CURLUPART_FRAGMENT, url.fragment);
  return url;
}

uint32_t Url::effectivePort() const {
  return port ? *port : (scheme == "https" ? 443 : 80);
}

std::string Url::hostName() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

std::string Url::userInfo() const {
  if (user.empty() && password.empty())
    return {};
  return user + (password.empty() ? "" : ":" + password) + "@";
}

std::string Url::origin(bool withUserInfo) const {
  std::string text = scheme + "://" + (withUserInfo ? userInfo() : "") + host;
  if (port && *port != (scheme == "https" ? 443u : 80u))
    text += ":" + std::to_string(*port);
  return text;
}

}  // namespace platform::net
