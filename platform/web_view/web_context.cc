/*
 * Builds the WebKit context behind SharedWebContext and supplies what it needs: files for the
 * local scheme, page origins and proxy settings. The origins sit in a process-wide map keyed by
 * page id. SetPageOrigin and ForgetPageOrigin maintain it, a starting web process is handed a
 * snapshot, and the local file handler consults it for the cross-origin header. A separate
 * function checks a certificate again with an extra authority.
 */
#include "platform/web_view/web_context.h"

#include <gio/gunixinputstream.h>

#include <map>
#include <string>
#include <vector>

#include "platform/net/proxy_settings.h"
#include "platform/net/tls_settings.h"
#include "platform/web_view/local_resources.h"
#include "platform/web_view/origin_rule.h"

namespace platform::web {

namespace {

// Deliberately not destroyed, so it stays usable while the process exits. It has no lock, so its
// users must share a thread.
std::map<guint64, std::string>& PageOrigins() {
  static auto* origins = new std::map<guint64, std::string>;
  return *origins;
}

// A web process is about to start: its extension gets every live view's
// origin by page id.
void HandOverPageOrigins(WebKitWebContext* context, gpointer) {
  // The map is sent as a snapshot, from 64-bit page id to string: an origin set after this point
  // is not in what this process receives.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ts}"));
  for (const auto& [pageId, origin] : PageOrigins())
    g_variant_builder_add(&builder, "{ts}", pageId, origin.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(context,
                                                                 g_variant_builder_end(&builder));
}

void FinishWithError(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* text) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, text);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// Serves a file under the local resource root; anything else is an error the
// view reports as a failed load.
void ServeLocalResource(WebKitURISchemeRequest* request, gpointer) {
  // ENCODED keeps percent escapes in the path, so "/a%2Fb" reaches OpenLocalResource undecoded.
  GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_ENCODED, nullptr);
  if (!uri) {
    FinishWithError(request, G_IO_ERROR_INVALID_ARGUMENT, "Not a local page address");
    return;
  }
  const char* host = g_uri_get_host(uri);
  // Copied, because the parsed strings go away with the URI; the host is compared before that for
  // the same reason.
  std::string path = g_uri_get_path(uri);
  bool ourHost = host && g_ascii_strcasecmp(host, kLocalHost) == 0;
  g_uri_unref(uri);
  if (!ourHost) {
    FinishWithError(request, G_IO_ERROR_NOT_FOUND, "No such local page");
    return;
  }

  LocalResource resource;
  switch (OpenLocalResource(LocalResourceRoot(), path, resource)) {
    case LocalResourceError::kNone:
      break;
    case LocalResourceError::kBadPath:
      FinishWithError(request, G_IO_ERROR_INVALID_ARGUMENT, "Not a path below the page's folder");
      return;
    case LocalResourceError::kNotFound:
      FinishWithError(request, G_IO_ERROR_NOT_FOUND, "No such local page");
      return;
    case LocalResourceError::kRefused:
      FinishWithError(request, G_IO_ERROR_PERMISSION_DENIED, "Local page refused");
      return;
  }
  // The descriptor changes hands here: release() gives it up and TRUE makes the stream close it.
  GInputStream* stream = g_unix_input_stream_new(resource.fd.release(), TRUE);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, resource.size);
  webkit_uri_scheme_response_set_content_type(response, resource.contentType.c_str());
  // A local page shown at its view's origin reads its own files from here
  // across origins; no other origin may.
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  // A request without a view is treated like a page without a recorded origin: the file is served,
  // but without the header.
  auto origin = view ? PageOrigins().find(webkit_web_view_get_page_id(view)) : PageOrigins().end();
  // The header must match the requesting origin exactly, so a recorded value that BareOrigin would
  // alter is not sent.
  if (origin != PageOrigins().end() && BareOrigin(origin->second) == origin->second) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin->second.c_str());
    // The response takes ownership of the headers, so they are not freed here.
    webkit_uri_scheme_response_set_http_headers(response, headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

WebKitWebContext* SharedWebContext() {
  // Kept for the life of the process: views come and go, the engine's
  // processes belong to it.
  static WebKitWebContext* context = [] {
    // Ephemeral: website data such as cookies is kept in memory, not on disk.
    WebKitWebContext* made = webkit_web_context_new_ephemeral();
    // Before any web process starts: the extension sets the Origin of the
    // local page's requests.
    std::string extensions = WebExtensionsFolder();
    if (!extensions.empty())
      webkit_web_context_set_web_extensions_directory(made, extensions.c_str());
    g_signal_connect(made, "initialize-web-extensions", G_CALLBACK(&HandOverPageOrigins), nullptr);
    webkit_web_context_register_uri_scheme(made, kLocalScheme, &ServeLocalResource, nullptr,
                                           nullptr);
    // The page fetches its own files (translations) like any other resource,
    // also from its origin's secure page (origin_rule.h).
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(made);
    // CORS-enabled lets pages of another origin request the scheme, subject to the header sent
    // above; secure keeps an https page from treating these files as mixed content.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kLocalScheme);
    webkit_security_manager_register_uri_scheme_as_secure(security, kLocalScheme);
    return made;
  }();
  return context;
}

void SetPageOrigin(guint64 pageId, const std::string& origin) {
  // The origin is later packed into a GVariant string, which must be UTF-8. An invalid one is
  // ignored, leaving any earlier entry for the page.
  if (g_utf8_validate(origin.data(), static_cast<gssize>(origin.size()), nullptr))
    PageOrigins()[pageId] = origin;
}

void ForgetPageOrigin(guint64 pageId) {
  PageOrigins().erase(pageId);
}

void RefreshProxySettings() {
  net::ProxySettings proxies = net::ProxySettings::Read();
  WebKitWebsiteDataManager* manager =
      webkit_web_context_get_website_data_manager(SharedWebContext());
  std::vector<std::string> ignored;
  bool ignoreAll = false;
  // Splits at commas, the end of the text closing the last entry. For "a, b" the passes start at 0
  // and 2 and yield "a" and "b"; the next start, 5, is past the length of 4.
  for (size_t start = 0; start <= proxies.noProxy.size();) {
    size_t end = proxies.noProxy.find(',', start);
    if (end == std::string::npos)
      end = proxies.noProxy.size();
    std::string host = proxies.noProxy.substr(start, end - start);
    // A blank entry is emptied here, and the next line then erases from npos + 1, which is 0, so
    // it is harmless.
    host.erase(0, host.find_first_not_of(" \t"));
    host.erase(host.find_last_not_of(" \t") + 1);
    if (host == "*")
      ignoreAll = true;
    else if (!host.empty())
      ignored.push_back(host);
    start = end + 1;
  }
  // Set explicitly, since WebKit's default mode would use the system's proxy settings instead.
  if (ignoreAll || (proxies.httpProxy.empty() && proxies.httpsProxy.empty())) {
    webkit_website_data_manager_set_network_proxy_settings(
        manager, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
    return;
  }
  std::vector<const char*> ignoredHosts;
  // These pointers borrow from `ignored`, which must not change until the settings have been
  // created from them.
  for (const std::string& host : ignored)
    ignoredHosts.push_back(host.c_str());
  ignoredHosts.push_back(nullptr);
  // Anything but http and https goes direct.
  WebKitNetworkProxySettings* settings =
      webkit_network_proxy_settings_new(nullptr, ignoredHosts.data());
  auto asUri = [](const std::string& proxy) {
    return proxy.find("://") == std::string::npos ? "http://" + proxy : proxy;
  };
  if (!proxies.httpProxy.empty())
    webkit_network_proxy_settings_add_proxy_for_scheme(settings, "http",
                                                       asUri(proxies.httpProxy).c_str());
  if (!proxies.httpsProxy.empty())
    webkit_network_proxy_settings_add_proxy_for_scheme(settings, "https",
                                                       asUri(proxies.httpsProxy).c_str());
  webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM,
                                                         settings);
  webkit_network_proxy_settings_free(settings);
}

GTlsCertificateFlags CertificateFlagsWithExtraAuthority(GTlsCertificate* certificate,
                                                        GTlsCertificateFlags flags,
                                                        const std::string& host) {
  std::string caFile = net::TlsSettings::ExtraCaFile();
  // Wherever the second check cannot be made, the original flags come back unchanged, so a missing
  // or unreadable file clears nothing.
  if (caFile.empty() || host.empty())
    return flags;
  GTlsDatabase* database = g_tls_file_database_new(caFile.c_str(), nullptr);
  if (!database)
    return flags;
  // Only the host name matters for the identity check, so the port is 0.
  GSocketConnectable* identity = g_network_address_new(host.c_str(), 0);
  GError* error = nullptr;
  // The chain is verified anew against the extra file, so the result replaces the old flags:
  // unknown issuer plus expired becomes expired alone when that file vouches for the issuer.
  GTlsCertificateFlags left =
      g_tls_database_verify_chain(database, certificate, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER,
                                  identity, nullptr, G_TLS_DATABASE_VERIFY_NONE, nullptr, &error);
  if (error) {
    // The check itself failed: it cleared nothing.
    g_error_free(error);
    left = flags;
  }
  g_object_unref(identity);
  g_object_unref(database);
  return left;
}

}  // namespace platform::web
