/*
 * Checks both mappings row by row against tables. The expected values are written as plain numbers
 * rather than enumerator names, so changing an enumerator's value fails here too.
 */
#include "platform/web_view/url_error_codes.h"

#include <gtest/gtest.h>
#include <webkit2/webkit2.h>

namespace platform::web {
namespace {

TEST(UrlErrorCodesTest, EngineErrorsMapToUrlErrorCodes) {
  struct Case {
    // The same number can stand for different errors in different domains, so a row carries both.
    GQuark domain;
    int code;
    // Rows with -1 cover two situations: an unlisted code in a known domain, and a domain the
    // mapping does not know.
    int expected;
  } cases[] = {
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, -1004},
      {G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE, -1004},
      {G_IO_ERROR, G_IO_ERROR_NETWORK_UNREACHABLE, -1004},
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, -1003},
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_TEMPORARY_FAILURE, -1003},
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_INTERNAL, -1},
      {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, -1001},
      {G_IO_ERROR, G_IO_ERROR_CANCELLED, -999},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, -999},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_FAILED, -1},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_TRANSPORT, -1},
      {G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, -1200},
      {G_TLS_ERROR, G_TLS_ERROR_HANDSHAKE, -1200},
      {G_IO_ERROR, G_IO_ERROR_NOT_FOUND, -1},
      {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UrlErrorCodeFor(c.domain, c.code), c.expected)
        << g_quark_to_string(c.domain) << " " << c.code;
  }
}

// The combined rows fix the precedence. Expired beats both an unknown issuer and not yet valid,
// not yet valid beats a wrong host, and an unknown issuer beats revoked, which alone would give
// -1200.
TEST(UrlErrorCodesTest, CertificateFlagsDecideInOrderExpiredNotYetValidUntrustedOther) {
  struct Case {
    // An int, because joining two of these flags with | yields an int in C++; the call below casts
    // it back.
    int flags;
    int expected;
  } cases[] = {
      {0, 0},
      {G_TLS_CERTIFICATE_UNKNOWN_CA, -1202},
      {G_TLS_CERTIFICATE_BAD_IDENTITY, -1202},
      {G_TLS_CERTIFICATE_EXPIRED, -1201},
      {G_TLS_CERTIFICATE_NOT_ACTIVATED, -1204},
      {G_TLS_CERTIFICATE_REVOKED, -1200},
      {G_TLS_CERTIFICATE_INSECURE, -1200},
      {G_TLS_CERTIFICATE_GENERIC_ERROR, -1200},
      {G_TLS_CERTIFICATE_UNKNOWN_CA | G_TLS_CERTIFICATE_EXPIRED, -1201},
      {G_TLS_CERTIFICATE_NOT_ACTIVATED | G_TLS_CERTIFICATE_EXPIRED, -1201},
      {G_TLS_CERTIFICATE_NOT_ACTIVATED | G_TLS_CERTIFICATE_BAD_IDENTITY, -1204},
      {G_TLS_CERTIFICATE_REVOKED | G_TLS_CERTIFICATE_UNKNOWN_CA, -1202},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UrlErrorCodeForCertificate(static_cast<GTlsCertificateFlags>(c.flags)), c.expected)
        << "flags " << c.flags;
  }
}

}  // namespace
}  // namespace platform::web
