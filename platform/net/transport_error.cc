#include "platform/net/transport_error.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <cerrno>

#include "platform/error_numbers.h"

namespace platform::net {

int32_t PortableErrno(int linuxErrno) {
  return static_cast<int32_t>(BsdErrorNumber(linuxErrno));
}

namespace {

StreamError Stream(int64_t domain, int32_t code) {
  return {domain, code};
}
UrlError Url(int32_t code) {
  return {UrlErrorDomain::kUrl, code};
}
UrlError Network(int32_t code) {
  return {UrlErrorDomain::kNetwork, code};
}

// A refused or unreachable peer, as the socket said it; `fallback` when it said nothing.
StreamError SocketFailure(const FailureFacts& f, int fallback) {
  return Stream(kStreamDomainPosix, PortableErrno(f.osErrno != 0 ? f.osErrno : fallback));
}

void ClassifyCertificate(long verifyResult, TransportError& e) {
  switch (verifyResult) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
      e.stream = Stream(kStreamDomainSSL, kSslUnknownRoot);
      e.url = Url(kUrlCertificateUnknownRoot);
      return;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      e.stream = Stream(kStreamDomainSSL, kSslNoRootCertificate);
      e.url = Url(kUrlCertificateUnknownRoot);
      return;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      e.stream = Stream(kStreamDomainSSL, kSslCertificateExpired);
      e.url = Url(kUrlCertificateBadDate);
      return;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      e.stream = Stream(kStreamDomainSSL, kSslCertificateNotYetValid);
      e.url = Url(kUrlCertificateNotYetValid);
      return;
    default:  // a bad signature, a name that does not match, a revoked or unusable certificate
      e.stream = Stream(kStreamDomainSSL, kSslCertificateInvalid);
      e.url = Url(kUrlCertificateUntrusted);
      return;
  }
}

}  // namespace

TransportError ClassifyFailure(const FailureFacts& f) {
  TransportError e;
  e.curlCode = f.curlCode;
  e.text = curl_easy_strerror(static_cast<CURLcode>(f.curlCode));
  if (f.curlCode == CURLE_OK)
    return e;

  // A proxy that would not open the tunnel: the table's own row, whatever libcurl called it.
  if (f.connectCode >= 300) {
    e.stream = Stream(kStreamDomainHTTP, kHttpProxyConnectFailure);
    e.url = Network(f.connectCode == 407 ? kNetworkBadProxyCredentials
                                         : kNetworkHttpsProxyUnexpectedConnectAnswer);
    return e;
  }

  if (f.bodyTooLarge) {
    e.stream = Stream(kStreamDomainPosix, PortableErrno(EFBIG));
    e.url = Url(kUrlDataLengthExceedsMaximum);
    e.text = "The answer's body is larger than the request allows.";
    return e;
  }
  // A redirect from https to plain http is never followed: the address is unusable.
  if (f.insecureRedirect) {
    e.stream = Stream(kStreamDomainHTTP, kHttpBadUrl);
    e.url = Url(kUrlUnsupportedUrl);
    e.text = "An https request was redirected to plain http; the redirect was not followed.";
    return e;
  }

  switch (f.curlCode) {
    case CURLE_UNSUPPORTED_PROTOCOL:  // also an answer without a status line (HTTP/0.9)
      e.stream = Stream(kStreamDomainHTTP, kHttpParseFailure);
      e.url = Url(kUrlUnsupportedUrl);
      break;
    case CURLE_URL_MALFORMAT:
      e.stream = Stream(kStreamDomainHTTP, kHttpBadUrl);
      e.url = Url(kUrlBadUrl);
      break;
    case CURLE_COULDNT_RESOLVE_PROXY:
      e.stream = Stream(kStreamDomainNetDB, 8);
      e.url = Network(kNetworkProxyConnectionFailure);
      break;
    case CURLE_COULDNT_RESOLVE_HOST:
      e.stream = Stream(kStreamDomainNetDB, 8);
      e.url = Url(kUrlCannotFindHost);
      break;
    case CURLE_COULDNT_CONNECT:
      e.stream = SocketFailure(f, ECONNREFUSED);
      if (f.viaProxy)
        e.url = Network(f.httpsUrl ? kNetworkHttpsProxyConnectionFailure
                                   : kNetworkProxyConnectionFailure);
      else if (f.osErrno == ENETUNREACH || f.osErrno == ENETDOWN)
        e.url = Url(kUrlNotConnectedToInternet);
      else
        e.url = Url(kUrlCannotConnectToHost);
      break;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_RANGE_ERROR:
      e.stream = Stream(kStreamDomainHTTP, kHttpParseFailure);
      e.url = Url(kUrlBadServerResponse);
      break;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      e.stream = Stream(kStreamDomainHTTP, kHttpConnectionLost);
      e.url = Url(kUrlConnectionLost);
      break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      e.stream =
          f.osErrno != 0 ? SocketFailure(f, 0) : Stream(kStreamDomainHTTP, kHttpConnectionLost);
      e.url = Url(kUrlConnectionLost);
      break;
    case CURLE_OPERATION_TIMEDOUT:
      e.stream = Stream(kStreamDomainPosix, PortableErrno(ETIMEDOUT));
      e.url = Url(kUrlTimedOut);
      break;
    case CURLE_OUT_OF_MEMORY:
      e.stream = Stream(kStreamDomainPosix, PortableErrno(ENOMEM));
      e.url = Url(kUrlUnknown);
      break;
    case CURLE_TOO_MANY_REDIRECTS:
      e.stream = Stream(kStreamDomainHTTP, kHttpRedirectionLoop);
      e.url = Url(kUrlTooManyRedirects);
      break;
    case CURLE_AUTH_ERROR:
      e.stream = Stream(kStreamDomainHTTP, kHttpAuthTypeUnsupported);
      e.url = Network(kNetworkAuthTypeUnsupported);
      break;
    case CURLE_PROXY:
      e.stream = Stream(kStreamDomainHTTP, kHttpProxyConnectFailure);
      e.url = Network(kNetworkProxyConnectionFailure);
      break;
    case CURLE_ABORTED_BY_CALLBACK:
      e.stream = Stream(kStreamDomainCustom, f.curlCode);
      e.url = Url(kUrlCancelled);
      break;
    case CURLE_PEER_FAILED_VERIFICATION:
      ClassifyCertificate(f.verifyResult, e);
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
      e.stream = Stream(kStreamDomainSSL, kSslHandshakeFailed);
      e.url = Url(kUrlSecureConnectionFailed);
      break;
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      e.stream = Stream(kStreamDomainSSL, kSslCertificateInvalid);
      e.url = Url(kUrlSecureConnectionFailed);
      break;
    default:
      e.stream = Stream(kStreamDomainCustom, f.curlCode);
      e.url = Url(kUrlUnknown);
      break;
  }
  return e;
}

}  // namespace platform::net
