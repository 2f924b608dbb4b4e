#include "ui/sign_in_urls.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "nelvoutils/url_utils.h"
#include "platform/net/url.h"
#include "platform/text.h"

namespace SignInUrls {
namespace {

bool SameOrigin(const platform::net::Url& url, const platform::net::Url& origin) {
  return url.scheme == origin.scheme &&
         platform::EqualsIgnoringAsciiCase(url.hostName(), origin.hostName()) &&
         url.effectivePort() == origin.effectivePort() && url.user.empty() && url.password.empty();
}

}  // namespace

bool IsInterceptUrl(const std::string& url, const std::string& origin) {
  const std::optional<platform::net::Url> parsedOrigin = platform::net::Url::Parse(origin);
  const std::optional<platform::net::Url> parsed = platform::net::Url::Parse(url);
  return parsedOrigin && parsed && SameOrigin(*parsed, *parsedOrigin);
}

Kind Classify(const std::string& url, const std::string& origin) {
  const std::optional<platform::net::Url> parsedOrigin = platform::net::Url::Parse(origin);
  const std::optional<platform::net::Url> parsed = platform::net::Url::Parse(url);
  if (!parsedOrigin || !parsed || !SameOrigin(*parsed, *parsedOrigin))
    return Kind::kOrdinary;
  const std::string& path = parsed->path;
  if (path.starts_with("/type3"))
    return Kind::kType3;
  if (path.starts_with("/delegation_start"))
    return Kind::kDelegationStart;
  if (path.starts_with("/delegation_end"))
    return Kind::kDelegationEnd;
  if (path.starts_with("/delegation_error"))
    return Kind::kDelegationError;
  if (url.find("device_token=") != std::string::npos)
    return Kind::kDeviceToken;
  if (url.find("code=") != std::string::npos)
    return Kind::kCode;
  if (url.find("error=") != std::string::npos)
    return Kind::kError;
  if (path == "/favicon.ico" && parsed->query.empty() && parsed->fragment.empty() &&
      url.find('?') == std::string::npos && url.find('#') == std::string::npos)
    return Kind::kFavicon;
  return Kind::kUnidentified;
}

std::string ParameterValue(const std::string& url, const std::string& name) {
  const size_t at = url.find(name);
  if (at == std::string::npos)
    return {};
  const size_t start = at + name.size();
  const size_t end = url.find('&', start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string ErrorText(const std::string& url) {
  const size_t at = url.find("error=");
  return at == std::string::npos ? std::string() : url.substr(at + 6);
}

std::string CutAfter(const std::string& url, size_t length) {
  return url.size() > length ? url.substr(length) : std::string();
}

std::string Type3Target(const std::string& url, const std::string& origin) {
  std::string target = CutAfter(url, origin.size() + std::string("/type3?redirect_uri=").size());
  std::string decoded = target;
  return StringUtils::URLDecode(decoded) ? decoded : target;
}

std::string Type3DeviceToken(const std::string& url, const std::string& origin) {
  const std::string rest = CutAfter(url, origin.size() + std::string("/?device_token=").size());
  return rest.substr(0, rest.find('&'));
}

std::string Redacted(const std::string& url) {
  std::string text = url;
  for (const std::string name : {"device_token=", "code="}) {
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at)) {
      const size_t start = at + name.size();
      const size_t end = std::min(text.find('&', start), text.size());
      text.replace(start, end - start, "<redacted>");
      at = start + 10;
    }
  }
  return text;
}

}  // namespace SignInUrls
