/*
 * Translates GLib and WebKit errors, and certificate flags, into one set of numbers without
 * keeping any state. The error's domain is settled first, since a code has a meaning only within
 * its domain.
 */
#include "platform/web_view/url_error_codes.h"

#include <webkit2/webkit2.h>

namespace platform::web {

int UrlErrorCodeFor(GQuark domain, int code) {
  // Quarks are assigned at run time, so domains need comparisons rather than a switch.
  if (domain == WEBKIT_NETWORK_ERROR)
    return code == WEBKIT_NETWORK_ERROR_CANCELLED ? kUrlErrorCancelled : kUrlErrorUnknown;
  if (domain == G_IO_ERROR) {
    switch (code) {
      case G_IO_ERROR_CONNECTION_REFUSED:
      case G_IO_ERROR_HOST_UNREACHABLE:
      case G_IO_ERROR_NETWORK_UNREACHABLE:
        return kUrlErrorCannotConnectToHost;
      case G_IO_ERROR_TIMED_OUT:
        return kUrlErrorTimedOut;
      case G_IO_ERROR_CANCELLED:
        return kUrlErrorCancelled;
      default:
        return kUrlErrorUnknown;
    }
  }
  if (domain == G_RESOLVER_ERROR)
    return code == G_RESOLVER_ERROR_NOT_FOUND || code == G_RESOLVER_ERROR_TEMPORARY_FAILURE
               ? kUrlErrorCannotFindHost
               : kUrlErrorUnknown;
  if (domain == G_TLS_ERROR)
    return kUrlErrorSecureConnectionFailed;
  return kUrlErrorUnknown;
}

int UrlErrorCodeForCertificate(GTlsCertificateFlags flags) {
  if (flags == 0)
    return kUrlErrorNone;
  // Several flags can be set at once and the first match wins: expired with an unknown issuer
  // gives -1201.
  if (flags & G_TLS_CERTIFICATE_EXPIRED)
    return kUrlErrorServerCertificateHasBadDate;
  if (flags & G_TLS_CERTIFICATE_NOT_ACTIVATED)
    return kUrlErrorServerCertificateNotYetValid;
  if (flags & (G_TLS_CERTIFICATE_UNKNOWN_CA | G_TLS_CERTIFICATE_BAD_IDENTITY))
    return kUrlErrorServerCertificateUntrusted;
  // Reached by flags not tested above, such as revoked or insecure.
  return kUrlErrorSecureConnectionFailed;
}

}  // namespace platform::web
