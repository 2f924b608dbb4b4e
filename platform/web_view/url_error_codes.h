#pragma once

#include <gio/gio.h>

// The web views report failures as the URL error codes the installer's callers
// know. One table maps the engine's errors to them.
namespace platform::web {

enum UrlErrorCode : int {
  kUrlErrorNone = 0,
  kUrlErrorUnknown = -1,
  kUrlErrorCancelled = -999,
  kUrlErrorTimedOut = -1001,
  kUrlErrorCannotFindHost = -1003,
  kUrlErrorCannotConnectToHost = -1004,
  kUrlErrorSecureConnectionFailed = -1200,
  kUrlErrorServerCertificateHasBadDate = -1201,
  kUrlErrorServerCertificateUntrusted = -1202,
  kUrlErrorServerCertificateNotYetValid = -1204,
};

// The code of an engine error (its domain and code); -1 for any error the
// table does not name.
int UrlErrorCodeFor(GQuark domain, int code);

// The code of a certificate that failed verification, by the flags it failed
// with, in this order: expired, not yet valid, unknown issuer or wrong host,
// anything else. 0 when no flag is set.
int UrlErrorCodeForCertificate(GTlsCertificateFlags flags);

}  // namespace platform::web
