#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>

// A direct look at the certificate an https server shows, outside the engine:
// what the view falls back on when the engine ends a load without saying why.
namespace platform::web {

struct ServerCertificate {
  // The TLS handshake got as far as the server's certificate.
  bool seen = false;
  // The certificate (owned by the caller of `done` only for the call), null
  // when the system's authorities accepted it or it was not seen.
  GTlsCertificate* certificate = nullptr;
  // What the system's authorities and the address's host find wrong with it.
  GTlsCertificateFlags flags = static_cast<GTlsCertificateFlags>(0);
};

// Connects to the host and port of `url` (https) without a proxy, checks the
// certificate it shows and hangs up before anything is sent. `done` runs on
// the calling thread's main context, unless `cancellable` is cancelled first:
// then it never runs.
void CheckServerCertificate(const std::string& url, GCancellable* cancellable,
                            std::function<void(const ServerCertificate&)> done);

}  // namespace platform::web
