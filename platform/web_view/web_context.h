#pragma once

#include <webkit2/webkit2.h>

#include <string>

// The one web context every view of the process shares (toolkit side, used by
// the view implementation only).
namespace platform::web {

// Made on first use: ephemeral (nothing is written to disk), with the local
// page scheme (local_resources.h) registered before any load.
WebKitWebContext* SharedWebContext();

// The Origin the requests of a view's page carry (origin_rule.h), by the
// view's page id: each new web process is given the table when it starts, so
// a page has it before its first request. On the main thread.
void SetPageOrigin(guint64 pageId, const std::string& origin);
void ForgetPageOrigin(guint64 pageId);

// Gives the shared context's network the host layer's proxy settings, read
// anew (platform/net/proxy_settings.h).
void RefreshProxySettings();

// The flags a certificate still fails with once it is checked against the
// network layer's extra authority file for `host`; `flags` (the engine's
// verdict against the system's authorities) when no such file is set or it
// cannot be read.
GTlsCertificateFlags CertificateFlagsWithExtraAuthority(GTlsCertificate* certificate,
                                                        GTlsCertificateFlags flags,
                                                        const std::string& host);

}  // namespace platform::web
