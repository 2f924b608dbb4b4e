// The web process's extension: gives requests of a view's pages the Origin the
// view was made with, and has what a local page shown at that origin asks of
// its own origin served from the bundle's files (origin_rule.h). Requests can
// be changed only in the web process. Loaded by the engine from the web extensions folder
// (web_context.h); it runs inside the engine's process, which carries no
// sanitizer runtime, so it is built without one.
#include <webkit2/webkit-web-extension.h>

#include <map>
#include <optional>
#include <string>

#include "platform/web_view/origin_rule.h"

namespace {

// The message with which the view tells its page the configured origin.
constexpr char kOriginMessage[] = "vandry.origin";
constexpr char kOriginKey[] = "vandry-origin";

// The origins of the views' pages when this process started, by page id.
std::map<guint64, std::string>& StartOrigins() {
  static auto* origins = new std::map<guint64, std::string>;
  return *origins;
}

gboolean OnUserMessage(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kOriginMessage) != 0)
    return FALSE;
  GVariant* parameters = webkit_user_message_get_parameters(message);
  if (parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING))
    g_object_set_data_full(G_OBJECT(page), kOriginKey,
                           g_strdup(g_variant_get_string(parameters, nullptr)), g_free);
  return TRUE;
}

gboolean OnSendRequest(WebKitWebPage* page, WebKitURIRequest* request, WebKitURIResponse*,
                       gpointer) {
  const char* configured = static_cast<const char*>(g_object_get_data(G_OBJECT(page), kOriginKey));
  if (!configured)
    return FALSE;
  // The page's own document comes from the view, which shows the local page
  // at the origin; everything else it asks of that origin is the bundle's.
  const char* pageUri = webkit_web_page_get_uri(page);
  const char* uri = webkit_uri_request_get_uri(request);
  if (pageUri && uri && g_strcmp0(pageUri, uri) != 0 &&
      platform::web::LocalAddressAt(pageUri, configured)) {
    if (std::optional<std::string> local = platform::web::LocalAddressAt(uri, configured))
      webkit_uri_request_set_uri(request, local->c_str());
  }
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  if (!headers)
    return FALSE;
  const char* current = soup_message_headers_get_one(headers, "Origin");
  std::optional<std::string> origin = platform::web::OriginFor(
      current ? std::optional<std::string>(current) : std::nullopt, configured);
  if (origin)
    soup_message_headers_replace(headers, "Origin", origin->c_str());
  return FALSE;
}

void OnPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  auto known = StartOrigins().find(webkit_web_page_get_id(page));
  if (known != StartOrigins().end())
    g_object_set_data_full(G_OBJECT(page), kOriginKey, g_strdup(known->second.c_str()), g_free);
  g_signal_connect(page, "user-message-received", G_CALLBACK(&OnUserMessage), nullptr);
  g_signal_connect(page, "send-request", G_CALLBACK(&OnSendRequest), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* data) {
  GVariant* origins = const_cast<GVariant*>(data);
  if (origins && g_variant_is_of_type(origins, G_VARIANT_TYPE("a{ts}"))) {
    GVariantIter iter;
    g_variant_iter_init(&iter, origins);
    guint64 pageId;
    const char* origin;
    while (g_variant_iter_next(&iter, "{t&s}", &pageId, &origin))
      StartOrigins()[pageId] = origin;
  }
  g_signal_connect(extension, "page-created", G_CALLBACK(&OnPageCreated), nullptr);
}
