/*
 * Decides which Origin value a request gets and translates addresses between the local page scheme
 * and a web origin. BareOrigin normalises text through GLib's URI parser, and both address
 * mappings accept an origin only when BareOrigin returns it unchanged, so they can compare plain
 * text.
 */
#include "platform/web_view/origin_rule.h"

#include <glib.h>

namespace platform::web {

namespace {
// The origin of the local page scheme (local_resources.h); this file is also
// built into the web process's extension, which links nothing else of ours.
constexpr char kLocalOrigin[] = "vandry://resources";

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Whether `url` lies at `base` (an origin): it continues with nothing, a
// path, a query or a fragment.
bool LiesAt(const std::string& url, const std::string& base) {
  if (!StartsWith(url, base))
    return false;
  return url.size() == base.size() || url[base.size()] == '/' || url[base.size()] == '?' ||
         url[base.size()] == '#';
}

bool IsBareOrigin(const std::string& origin) {
  // An absent result never equals a string, so text that is no web origin fails here too.
  return BareOrigin(origin) == origin;
}
}  // namespace

std::optional<std::string> OriginFor(const std::optional<std::string>& current,
                                     const std::string& configured) {
  if (configured.empty())
    return std::nullopt;
  if (!current || current->find("file:") != std::string::npos || *current == kLocalOrigin)
    return configured;
  return std::nullopt;
}

std::optional<std::string> BareOrigin(const std::string& configured) {
  GUri* uri = g_uri_parse(configured.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri)
    return std::nullopt;
  std::optional<std::string> origin;
  gchar* lowerScheme = g_ascii_strdown(g_uri_get_scheme(uri), -1);
  const std::string scheme = lowerScheme;
  g_free(lowerScheme);
  const char* host = g_uri_get_host(uri);
  const std::string path = g_uri_get_path(uri);
  if ((scheme == "http" || scheme == "https") && host && *host && !g_uri_get_userinfo(uri) &&
      !g_uri_get_query(uri) && !g_uri_get_fragment(uri) && (path.empty() || path == "/")) {
    gchar* lower = g_ascii_strdown(host, -1);
    std::string name = lower;
    g_free(lower);
    // GLib returns an IPv6 host without its brackets; they are put back so that the port stays
    // distinguishable.
    if (name.find(':') != std::string::npos)
      name = "[" + name + "]";
    // The port is -1 when none was written, hence the test for a positive one.
    const int port = g_uri_get_port(uri);
    const int standard = scheme == "https" ? 443 : 80;
    origin =
        scheme + "://" + name + (port > 0 && port != standard ? ":" + std::to_string(port) : "");
  }
  g_uri_unref(uri);
  return origin;
}

std::optional<std::string> AddressAtOrigin(const std::string& url, const std::string& origin) {
  const std::string local = std::string(kLocalOrigin) + "/";
  if (!IsBareOrigin(origin) || !StartsWith(url, local))
    return std::nullopt;
  // Starting one character early keeps the slash that ends `local`, so the path stays absolute.
  return origin + url.substr(local.size() - 1);
}

std::optional<std::string> LocalAddressAt(const std::string& url, const std::string& origin) {
  if (!IsBareOrigin(origin) || !LiesAt(url, origin))
    return std::nullopt;
  const std::string rest = url.substr(origin.size());
  // An address with no path gains a slash: nothing becomes "/", and "?q" becomes "/?q".
  return std::string(kLocalOrigin) + (rest.empty() || rest[0] != '/' ? "/" : "") + rest;
}

}  // namespace platform::web
