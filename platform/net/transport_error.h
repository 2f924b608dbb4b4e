#pragma once

#include <cstdint>
#include <string>

namespace platform::net {

// The error domains of the read-stream numbering that the system's HTTP clients classify.
enum StreamErrorDomain : int64_t {
  kStreamDomainNone = 0,
  kStreamDomainCustom = -1,
  kStreamDomainPosix = 1,
  kStreamDomainOSStatus = 2,
  kStreamDomainSSL = 3,
  kStreamDomainHTTP = 4,
  kStreamDomainSOCKS = 5,
  kStreamDomainNetServices = 10,
  kStreamDomainMach = 11,
  kStreamDomainNetDB = 12,
  kStreamDomainSystemConfiguration = 17,
};

// Codes of the HTTP stream domain.
enum HttpStreamCode : int32_t {
  kHttpParseFailure = -1,  // the response could not be read (no status line, bad framing)
  kHttpRedirectionLoop = -2,
  kHttpBadUrl = -3,
  kHttpConnectionLost = -4,  // the connection ended before the answer was complete
  kHttpAuthTypeUnsupported = -1000,
  kHttpProxyConnectFailure = -2094,  // the proxy refused the tunnel
};

// Codes of the TLS domain.
enum SslStreamCode : int32_t {
  kSslHandshakeFailed = -9806,
  kSslCertificateInvalid = -9807,
  kSslUnknownRoot = -9812,
  kSslNoRootCertificate = -9813,
  kSslCertificateExpired = -9814,
  kSslCertificateNotYetValid = -9815,
};

// A failure in the numbering of the URL-session service: its own domain, or the network
// layer's domain below it (proxy failures are reported there).
enum class UrlErrorDomain { kNone, kUrl, kNetwork };

enum UrlErrorCode : int32_t {
  kUrlUnknown = -1,
  kUrlCancelled = -999,
  kUrlBadUrl = -1000,
  kUrlTimedOut = -1001,
  kUrlUnsupportedUrl = -1002,
  kUrlCannotFindHost = -1003,
  kUrlCannotConnectToHost = -1004,
  kUrlConnectionLost = -1005,
  kUrlTooManyRedirects = -1007,
  kUrlNotConnectedToInternet = -1009,
  kUrlBadServerResponse = -1011,
  kUrlDataLengthExceedsMaximum = -1103,
  kUrlSecureConnectionFailed = -1200,
  kUrlCertificateBadDate = -1201,
  kUrlCertificateUntrusted = -1202,
  kUrlCertificateUnknownRoot = -1203,
  kUrlCertificateNotYetValid = -1204,
  // Network-layer domain.
  kNetworkAuthTypeUnsupported = 300,
  kNetworkProxyConnectionFailure = 306,
  kNetworkBadProxyCredentials = 307,
  kNetworkHttpsProxyConnectionFailure = 310,
  kNetworkHttpsProxyUnexpectedConnectAnswer = 311,
};

struct StreamError {
  int64_t domain = kStreamDomainNone;
  int32_t code = 0;
};

struct UrlError {
  UrlErrorDomain domain = UrlErrorDomain::kNone;
  int32_t code = 0;
};

// What went wrong in one transfer, in each numbering the clients classify.
struct TransportError {
  int curlCode = 0;  // 0: no failure
  StreamError stream;
  UrlError url;
  std::string text;  // libcurl's explanation, for logs

  bool failed() const { return curlCode != 0; }
};

// What the transfer tells about a failure.
struct FailureFacts {
  int curlCode = 0;
  long verifyResult = 0;  // the TLS verification result (OpenSSL's X509_V_ numbering)
  int osErrno = 0;        // the socket error behind the failure (Linux numbering), 0 when none
  long connectCode = 0;   // the proxy's answer to CONNECT, 0 when none was sent
  bool viaProxy = false;
  bool httpsUrl = false;
  bool insecureRedirect = false;  // an https exchange was redirected to plain http and stopped
  bool bodyTooLarge = false;      // the body passed the limit the request set
};

// The one table from libcurl's failures to the numberings above.
TransportError ClassifyFailure(const FailureFacts& facts);

// A socket error number of Linux in the numbering the classifiers use (the BSD one,
// platform::BsdErrorNumber).
int32_t PortableErrno(int linuxErrno);

}  // namespace platform::net
