#include "platform/net/transport_error.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <cerrno>

namespace platform::net {
namespace {

struct Row {
  const char* what;
  FailureFacts facts;
  StreamError stream;
  UrlError url;
};

const UrlErrorDomain U = UrlErrorDomain::kUrl;
const UrlErrorDomain N = UrlErrorDomain::kNetwork;

// Every row is one failure as libcurl reports it, with the read-stream error the connector and
// the download engine classify, and the URL-session error the sign-in transport classifies.
const Row kRows[] = {
    {"refused",
     {.curlCode = CURLE_COULDNT_CONNECT, .osErrno = ECONNREFUSED},
     {kStreamDomainPosix, 61},
     {U, kUrlCannotConnectToHost}},
    {"connect timed out",
     {.curlCode = CURLE_COULDNT_CONNECT, .osErrno = ETIMEDOUT},
     {kStreamDomainPosix, 60},
     {U, kUrlCannotConnectToHost}},
    {"network unreachable",
     {.curlCode = CURLE_COULDNT_CONNECT, .osErrno = ENETUNREACH},
     {kStreamDomainPosix, 51},
     {U, kUrlNotConnectedToInternet}},
    {"proxy refused",
     {.curlCode = CURLE_COULDNT_CONNECT, .osErrno = ECONNREFUSED, .viaProxy = true},
     {kStreamDomainPosix, 61},
     {N, kNetworkProxyConnectionFailure}},
    {"https proxy refused",
     {.curlCode = CURLE_COULDNT_CONNECT,
      .osErrno = ECONNREFUSED,
      .viaProxy = true,
      .httpsUrl = true},
     {kStreamDomainPosix, 61},
     {N, kNetworkHttpsProxyConnectionFailure}},
    {"unknown host",
     {.curlCode = CURLE_COULDNT_RESOLVE_HOST},
     {kStreamDomainNetDB, 8},
     {U, kUrlCannotFindHost}},
    {"unknown proxy host",
     {.curlCode = CURLE_COULDNT_RESOLVE_PROXY},
     {kStreamDomainNetDB, 8},
     {N, kNetworkProxyConnectionFailure}},
    {"reset while reading",
     {.curlCode = CURLE_RECV_ERROR, .osErrno = ECONNRESET},
     {kStreamDomainPosix, 54},
     {U, kUrlConnectionLost}},
    {"network reset",
     {.curlCode = CURLE_SEND_ERROR, .osErrno = ENETRESET},
     {kStreamDomainPosix, 52},
     {U, kUrlConnectionLost}},
    {"closed mid-body",
     {.curlCode = CURLE_PARTIAL_FILE},
     {kStreamDomainHTTP, kHttpConnectionLost},
     {U, kUrlConnectionLost}},
    {"closed without answer",
     {.curlCode = CURLE_GOT_NOTHING},
     {kStreamDomainHTTP, kHttpConnectionLost},
     {U, kUrlConnectionLost}},
    {"no status line",
     {.curlCode = CURLE_WEIRD_SERVER_REPLY},
     {kStreamDomainHTTP, kHttpParseFailure},
     {U, kUrlBadServerResponse}},
    {"bare body without status line",
     {.curlCode = CURLE_UNSUPPORTED_PROTOCOL},
     {kStreamDomainHTTP, kHttpParseFailure},
     {U, kUrlUnsupportedUrl}},
    {"bad url",
     {.curlCode = CURLE_URL_MALFORMAT},
     {kStreamDomainHTTP, kHttpBadUrl},
     {U, kUrlBadUrl}},
    {"redirect loop",
     {.curlCode = CURLE_TOO_MANY_REDIRECTS},
     {kStreamDomainHTTP, kHttpRedirectionLoop},
     {U, kUrlTooManyRedirects}},
    {"timed out",
     {.curlCode = CURLE_OPERATION_TIMEDOUT},
     {kStreamDomainPosix, 60},
     {U, kUrlTimedOut}},
    {"cancelled",
     {.curlCode = CURLE_ABORTED_BY_CALLBACK},
     {kStreamDomainCustom, CURLE_ABORTED_BY_CALLBACK},
     {U, kUrlCancelled}},
    {"tunnel refused",
     {.curlCode = CURLE_RECV_ERROR, .connectCode = 403, .viaProxy = true},
     {kStreamDomainHTTP, kHttpProxyConnectFailure},
     {N, kNetworkHttpsProxyUnexpectedConnectAnswer}},
    {"tunnel wants credentials",
     {.curlCode = CURLE_RECV_ERROR, .connectCode = 407, .viaProxy = true},
     {kStreamDomainHTTP, kHttpProxyConnectFailure},
     {N, kNetworkBadProxyCredentials}},
    {"unsupported auth",
     {.curlCode = CURLE_AUTH_ERROR},
     {kStreamDomainHTTP, kHttpAuthTypeUnsupported},
     {N, kNetworkAuthTypeUnsupported}},
    {"unknown root",
     {.curlCode = CURLE_PEER_FAILED_VERIFICATION,
      .verifyResult = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
     {kStreamDomainSSL, kSslUnknownRoot},
     {U, kUrlCertificateUnknownRoot}},
    {"self-signed",
     {.curlCode = CURLE_PEER_FAILED_VERIFICATION,
      .verifyResult = X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT},
     {kStreamDomainSSL, kSslUnknownRoot},
     {U, kUrlCertificateUnknownRoot}},
    {"no root",
     {.curlCode = CURLE_PEER_FAILED_VERIFICATION,
      .verifyResult = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT},
     {kStreamDomainSSL, kSslNoRootCertificate},
     {U, kUrlCertificateUnknownRoot}},
    {"expired",
     {.curlCode = CURLE_PEER_FAILED_VERIFICATION, .verifyResult = X509_V_ERR_CERT_HAS_EXPIRED},
     {kStreamDomainSSL, kSslCertificateExpired},
     {U, kUrlCertificateBadDate}},
    {"not yet valid",
     {.curlCode = CURLE_PEER_FAILED_VERIFICATION, .verifyResult = X509_V_ERR_CERT_NOT_YET_VALID},
     {kStreamDomainSSL, kSslCertificateNotYetValid},
     {U, kUrlCertificateNotYetValid}},
    {"name mismatch",
     {.curlCode = CURLE_PEER_FAILED_VERIFICATION, .verifyResult = X509_V_OK},
     {kStreamDomainSSL, kSslCertificateInvalid},
     {U, kUrlCertificateUntrusted}},
    {"handshake",
     {.curlCode = CURLE_SSL_CONNECT_ERROR, .verifyResult = X509_V_ERR_UNSPECIFIED},
     {kStreamDomainSSL, kSslHandshakeFailed},
     {U, kUrlSecureConnectionFailed}},
    {"bad authority file",
     {.curlCode = CURLE_SSL_CACERT_BADFILE},
     {kStreamDomainSSL, kSslCertificateInvalid},
     {U, kUrlSecureConnectionFailed}},
    {"anything else",
     {.curlCode = CURLE_FILESIZE_EXCEEDED},
     {kStreamDomainCustom, CURLE_FILESIZE_EXCEEDED},
     {U, kUrlUnknown}},
};

TEST(TransportErrorTable, MapsEveryRow) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.what);
    TransportError error = ClassifyFailure(row.facts);
    EXPECT_TRUE(error.failed());
    EXPECT_EQ(error.curlCode, row.facts.curlCode);
    EXPECT_EQ(error.stream.domain, row.stream.domain);
    EXPECT_EQ(error.stream.code, row.stream.code);
    EXPECT_EQ(error.url.domain, row.url.domain);
    EXPECT_EQ(error.url.code, row.url.code);
    EXPECT_FALSE(error.text.empty());
  }
}

TEST(TransportErrorTable, SuccessIsNoFailure) {
  TransportError error = ClassifyFailure({});
  EXPECT_FALSE(error.failed());
  EXPECT_EQ(error.stream.domain, kStreamDomainNone);
  EXPECT_EQ(error.url.domain, UrlErrorDomain::kNone);
}

TEST(TransportErrorTable, SocketErrorsUseThePortableNumbering) {
  EXPECT_EQ(PortableErrno(ECONNREFUSED), 61);
  EXPECT_EQ(PortableErrno(ETIMEDOUT), 60);
  EXPECT_EQ(PortableErrno(ENETRESET), 52);
  EXPECT_EQ(PortableErrno(EHOSTUNREACH), 65);
  EXPECT_EQ(PortableErrno(EPIPE), 32);  // shared low numbers stay
}

}  // namespace
}  // namespace platform::net
