/*
 * Opens a TLS connection through a GLib socket client just to learn which certificate the server
 * presents. One heap-allocated record travels through the callbacks as user data: the event hook
 * attaches the certificate handler, that handler stores what it is given and refuses it, and the
 * completion callback reports the record and frees it. A certificate the system accepts does not
 * reach the handler, so a completed connection itself counts as having seen one.
 */
#include "platform/web_view/server_certificate.h"

#include <utility>

namespace platform::web {

namespace {

// Far above a handshake with a server that answers; only a server that never
// does meets it.
constexpr guint kTimeoutSeconds = 30;

struct Check {
  std::function<void(const ServerCertificate&)> done;
  GCancellable* cancellable;
  ServerCertificate result;
};

gboolean OnAcceptCertificate(GTlsConnection*, GTlsCertificate* certificate,
                             GTlsCertificateFlags errors, gpointer data) {
  auto* check = static_cast<Check*>(data);
  check->result.seen = true;
  // Takes a reference, since the certificate is still needed when OnConnected reports it.
  g_set_object(&check->result.certificate, certificate);
  check->result.flags = errors;
  // Refused: nothing goes to a server the check found wanting.
  return FALSE;
}

void OnEvent(GSocketClient*, GSocketClientEvent event, GSocketConnectable*, GIOStream* connection,
             gpointer data) {
  if (event == G_SOCKET_CLIENT_TLS_HANDSHAKING)
    g_signal_connect(connection, "accept-certificate", G_CALLBACK(&OnAcceptCertificate), data);
}

void OnConnected(GObject* source, GAsyncResult* result, gpointer data) {
  auto* check = static_cast<Check*>(data);
  GError* error = nullptr;
  GSocketConnection* connection =
      g_socket_client_connect_to_uri_finish(G_SOCKET_CLIENT(source), result, &error);
  if (connection) {
    // The system's authorities accepted the certificate.
    check->result.seen = true;
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    g_object_unref(connection);
  }
  if (error)
    g_error_free(error);
  // Cancelling silences only the report; the clean-up below runs either way.
  if (!g_cancellable_is_cancelled(check->cancellable))
    check->done(check->result);
  g_clear_object(&check->result.certificate);
  g_object_unref(check->cancellable);
  // Drops the reference from g_socket_client_new(), which CheckServerCertificate leaves to this
  // callback.
  g_object_unref(source);
  delete check;
}

}  // namespace

void CheckServerCertificate(const std::string& url, GCancellable* cancellable,
                            std::function<void(const ServerCertificate&)> done) {
  // Without a caller's cancellable a fresh one is made, so OnConnected can query and release it
  // unconditionally.
  auto* check =
      new Check{std::move(done),
                cancellable ? G_CANCELLABLE(g_object_ref(cancellable)) : g_cancellable_new(),
                {}};
  GSocketClient* client = g_socket_client_new();
  g_socket_client_set_tls(client, TRUE);
  g_socket_client_set_enable_proxy(client, FALSE);
  g_socket_client_set_timeout(client, kTimeoutSeconds);
  g_signal_connect(client, "event", G_CALLBACK(&OnEvent), check);
  g_socket_client_connect_to_uri_async(client, url.c_str(), 443, check->cancellable, &OnConnected,
                                       check);
}

}  // namespace platform::web
