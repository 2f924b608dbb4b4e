/*
 * Tests the HTTP client end to end against local test servers, raw socket peers and proxies, and
 * calls its static helpers directly. A fixture test sets up routes and faults, starts the server,
 * sends through the shared connector, then checks the result code, the headers and body handed
 * back, what the server or proxy recorded, and the captured log. The time scale, extra CA file and
 * proxy variables are process-wide, so SetUp puts them into a known state before each fixture
 * test. Proxy tests add a second fixture that has its server running before the test body starts.
 * Asynchronous tests receive their outcome through a callback that copies it out.
 */
#include "nelvoutils/http_connector.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>

#include "nelvoutils/log_levels.h"
#include "platform/net/tls_settings.h"
#include "platform/os_version.h"
#include "platform/timing.h"
#include "testbed/proxy/challenge_proxy.h"
#include "testbed/proxy/tinyproxy.h"
#include "testbed/server/test_server.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/net_test_support.h"
#include "testbed/support/test_support.h"

namespace {

using namespace std::chrono_literals;
using Headers = std::map<std::string, std::string>;

using testsupport::HeaderNames;

class HTTPConnectorTest : public ::testing::Test {
 protected:
  // The settings touched here outlive a test. Some tests end with the scale at 0.01, without the
  // test CA or with proxy variables set, so each must be put back here, or the result of a test
  // would depend on the one run before it.
  void SetUp() override {
    testsupport::ClearProxyEnvironment();
    platform::net::TlsSettings::SetExtraCaFile(testbed::CaFile());
    platform::Timing::SetScaleForTesting(1.0);
  }

  // The whole URL goes into host, while path stays empty and port stays 0. The address is then
  // exactly what the server reports, with nothing appended. Tests that need another time-out,
  // header set or body change the returned copy.
  HTTPRequestInfo Info(const std::string& path, const std::string& method = "GET") {
    HTTPRequestInfo info;
    info.host = server.url(path);
    info.method = method;
    info.timeout = 10;
    return info;
  }

  // Both containers are emptied first because they are shared by all sends of a test. What a test
  // reads afterwards therefore belongs to the latest exchange, and an empty body after a refused
  // answer is not mistaken for an old one.
  int32_t Send(const HTTPRequestInfo& info) {
    headers.clear();
    body.clear();
    return connector.SendHTTPRequest(info, headers, body);
  }

  // Members are destroyed in reverse order, so the connector goes first and its destructor can
  // still wait for a request the server is answering. The log capture goes last and outlives both.
  testsupport::LogCapture logs;
  testbed::TestServer server;
  HTTPConnector connector;
  Headers headers;
  std::string body;
};

TEST_F(HTTPConnectorTest, GetAndPostCarryExactlyTheirHeaders) {
  server.AddRoute("/get", {.body = testbed::Body::Text("got"), .content_type = "text/plain"});
  server.AddRoute("POST", "/post", {.body = testbed::Body::Text("posted")});
  server.Start();

  HTTPRequestInfo get = Info("/get");
  // "Empty" has no value and sendEmptyHeaders is false by default, so the exact set of names
  // checked below must lack it.
  get.headers = {{"X-Test", "1"}, {"Empty", ""}};
  get.body = "ignored";  // only PUT and POST send a body
  EXPECT_EQ(Send(get), 0);
  EXPECT_EQ(body, "got");
  EXPECT_EQ(headers["Content-Type"], "text/plain");

  HTTPRequestInfo post = Info("/post", "POST");
  post.body = std::string(42, 'p');
  post.headers = {{"User-Agent", "Caller/1"}, {"Content-Type", "application/json"}};
  post.compression = true;
  EXPECT_EQ(Send(post), 0);
  EXPECT_EQ(body, "posted");

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The whole set of names is compared, so an extra header fails the test as surely as a missing
  // one. There is no content-length, since the GET's body was dropped, and no accept-encoding,
  // since compression was not asked for.
  EXPECT_EQ(HeaderNames(requests[0]),
            (std::set<std::string>{"host", "user-agent", "content-type", "connection", "x-test"}));
  EXPECT_EQ(requests[0].header("User-Agent"), "Vandry");
  EXPECT_EQ(requests[0].header("Content-Type"), "text/xml; charset=utf-8");
  EXPECT_EQ(requests[0].header("Connection"), "close");
  EXPECT_EQ(requests[0].body, "");

  // The caller's User-Agent and Content-Type take the place of the defaults seen in the GET.
  // Accept-Encoding appears only because compression is set, and Content-Length because the method
  // is POST.
  EXPECT_EQ(HeaderNames(requests[1]),
            (std::set<std::string>{"host", "user-agent", "content-type", "connection",
                                   "accept-encoding", "content-length"}));
  EXPECT_EQ(requests[1].header("User-Agent"), "Caller/1");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].header("Accept-Encoding"), "compress, gzip");
  EXPECT_EQ(requests[1].body, post.body);
}

// Asked for, a header with an empty value goes on the wire as the bare name
// (the test server's parser drops such lines, so a raw peer reads them).
TEST_F(HTTPConnectorTest, EmptyHeadersAreSentWhenAskedFor) {
  for (const bool send : {false, true}) {
    // Each round has its own peer, so the recorded request belongs to that round. A 204 has no
    // body, so the exchange is complete once the headers have arrived.
    testsupport::RawPeer peer("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
    HTTPRequestInfo get;
    get.host = peer.url("/empty");
    get.method = "GET";
    get.timeout = 10;
    get.headers = {{"Authorization", ""}, {"X-Test", "1"}};
    get.sendEmptyHeaders = send;
    EXPECT_EQ(Send(get), 0);
    // The line breaks on both sides make this match only a header with nothing after its colon.
    // Comparing the outcome with send covers both rounds: absent for false, present for true.
    EXPECT_EQ(peer.request().find("\r\nAuthorization:\r\n") != std::string::npos, send)
        << peer.request();
    EXPECT_NE(peer.request().find("\r\nX-Test: 1\r\n"), std::string::npos) << peer.request();
  }
}

TEST_F(HTTPConnectorTest, ContentLengthIsPaddedToFiveCharacters) {
  testsupport::RawPeer peer("HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
  HTTPRequestInfo post;
  post.host = peer.url("/raw");
  post.method = "POST";
  post.body = std::string(42, 'x');
  post.timeout = 10;
  EXPECT_EQ(Send(post), 0);
  // The number is right-aligned in five characters: 42 takes two, so three spaces of padding
  // follow the usual single space after the colon, four in all. The raw bytes are searched because
  // the padding is what counts here.
  EXPECT_NE(peer.request().find("\r\nContent-Length:    42\r\n"), std::string::npos)
      << peer.request();
  // The body must be the last 42 bytes of the request, with nothing sent after it.
  EXPECT_EQ(peer.request().substr(peer.request().size() - 42), post.body);
}

TEST_F(HTTPConnectorTest, EmptyPostStillSaysItsLength) {
  server.AddRoute("POST", "/post", {.body = testbed::Body::Text("ok")});
  server.Start();
  EXPECT_EQ(Send(Info("/post", "POST")), 0);
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].header("Content-Length"), "0");
}

TEST_F(HTTPConnectorTest, GzipBodiesAreInflated) {
  std::string text = "<xml>" + std::string(3000, 'a') + "</xml>";
  server.AddRoute("/gz", {.body = testbed::Body::Text(text), .gzip = true});
  // The encoding value contains "gzip" but the bytes are plain, so inflating them fails. That must
  // not cost the caller the answer.
  server.AddRoute("/fake", {.headers = {{"Content-Encoding", "x-gzip-ish"}},
                            .body = testbed::Body::Text("plain bytes")});
  server.Start();

  HTTPRequestInfo info = Info("/gz");
  info.compression = true;
  EXPECT_EQ(Send(info), 0);
  // The header still says gzip although the body handed back is already inflated. Callers must not
  // inflate it a second time because of this header.
  EXPECT_EQ(headers["Content-Encoding"], "gzip");
  EXPECT_EQ(body, text);

  EXPECT_EQ(Send(Info("/fake")), 0);  // claimed, not gzip: kept as it came
  EXPECT_EQ(body, "plain bytes");
  // The whole list of warnings is compared: the failed inflation leaves exactly one, and the good
  // gzip answer before it leaves none.
  EXPECT_EQ(testsupport::LogCapture::messagesAt(nelvo::kLogWarn),
            std::vector<std::string>{"Some error occured in unzip"});
}

TEST_F(HTTPConnectorTest, StatusCodesAndRedirectsAreReturnedNotFollowed) {
  server.AddRoute("/target", {.body = testbed::Body::Text("target")});
  server.AddRedirect("/moved", "/target");
  server.AddRoute("/missing", {.status = 404, .body = testbed::Body::Text("nope")});
  server.AddRoute("/broken", {.status = 500});
  server.AddRoute("/teapot", {.status = 602});
  server.Start();

  // A 302 is below 400 and so gives 0, just as a 200 does. A caller that needs to tell them apart
  // has to look at lastHttpStatus() and the Location header.
  EXPECT_EQ(Send(Info("/moved")), 0);
  EXPECT_EQ(connector.lastHttpStatus(), 302);
  EXPECT_NE(headers["Location"].find("/target"), std::string::npos);
  EXPECT_TRUE(server.RequestsTo("/target").empty());

  EXPECT_EQ(Send(Info("/missing")), 404);
  // An error status does not discard the answer: the 404 is the result and its body is still
  // delivered.
  EXPECT_EQ(body, "nope");
  EXPECT_EQ(Send(Info("/broken")), 500);
  EXPECT_EQ(Send(Info("/teapot")), 0);  // above 599
  EXPECT_EQ(connector.lastHttpStatus(), 602);
}

TEST_F(HTTPConnectorTest, InvalidArgumentsSendAndLogNothing) {
  HTTPRequestInfo info;
  info.method = "GET";
  EXPECT_EQ(Send(info), 4);
  info.host = "http://127.0.0.1:1/";
  info.method = "";
  EXPECT_EQ(Send(info), 4);
  // Two lines in the whole log, both of them errors, mean that each refused call logged its one
  // message and nothing about a request.
  EXPECT_EQ(testsupport::LogCapture::lines().size(), 2u);
  EXPECT_EQ(testsupport::LogCapture::messagesAt(nelvo::kLogError),
            (std::vector<std::string>{"Invalid arguments to SendHTTPRequest",
                                      "Invalid arguments to SendHTTPRequest"}));
}

TEST_F(HTTPConnectorTest, AnAnswerWithoutStatusLineIsAProtocolError) {
  testsupport::RawPeer peer("garbage without a status line\r\n\r\n");
  HTTPRequestInfo info;
  info.host = peer.url();
  info.method = "GET";
  info.timeout = 10;
  // The peer answers, so this is no socket failure (65). Bytes that do not begin with a status
  // line count as an HTTP protocol failure, 68, and the stream error is kept for the caller to
  // inspect.
  EXPECT_EQ(Send(info), 68);
  EXPECT_TRUE(connector.streamErrorSeen());
  EXPECT_EQ(connector.lastStreamError().domain, platform::net::kStreamDomainHTTP);
}

TEST_F(HTTPConnectorTest, WaitsEndWithTheTimeOutResult) {
  // The scale shortens nominal waits: a time-out of 5 becomes about 0.05 s.
  platform::Timing::SetScaleForTesting(0.01);
  testbed::Faults stall;
  stall.delay_headers = 120s;
  // The body stalls far longer than the client waits (stopping the server ends the stall),
  // and the client waits long enough (0.5 s here, 5 s under the thread sanitizer) for its
  // request to reach the server and the first bytes to come back even on a loaded machine.
  testbed::Faults stallBody;
  // The headers and the first 10 of 100 body bytes get through before the stall. The result 2 for
  // this route shows that the wait covers reading the body, not just the arrival of the headers.
  stallBody.stall_after = 10;
  stallBody.stall = 3600s;
  server.AddRoute("/silent", {.body = testbed::Body::Text("late"), .faults = stall});
  server.AddRoute("/half", {.body = testbed::Body::Generated(1, 100), .faults = stallBody});
  server.Start();

  HTTPRequestInfo info = Info("/silent");
  info.timeout = 5;
  EXPECT_EQ(Send(info), 2);
  info = Info("/half");
  info.timeout = 50;
  EXPECT_EQ(Send(info), 2);

  // A time-out of 0 (or less) does not wait at all: at full speed, any wait of a nominal
  // second or more would show.
  platform::Timing::SetScaleForTesting(1.0);
  info.timeout = 0;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Send(info), 2);
  info.timeout = -1;
  EXPECT_EQ(Send(info), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // info still names "/half" in the sends with 0 and -1, so a count of one means that only the
  // earlier send, with its time-out of 50, reached the server.
  EXPECT_EQ(server.RequestsTo("/half").size(), 1u);
  server.Stop();
}

// An answer that never ends is cut at the caller's cap as it arrives, not collected until the
// time-out; one that trickles ends at the time-out however it keeps coming.
TEST_F(HTTPConnectorTest, EndlessAndSlowBodiesEndAtTheirLimits) {
  server.AddRoute("/endless", {.body = testbed::Body::Text("<features/>"),
                               .faults = {.rate_limit = 16 << 20, .endless = true}});
  server.AddRoute("/fast", {.body = testbed::Body::Text("<f/>"), .faults = {.endless = true}});
  server.AddRoute("/exact", {.body = testbed::Body::Generated(3, 1000)});
  server.AddRoute("/slow", {.body = testbed::Body::Text("<features/>"),
                            .faults = {.trickle_bytes = 1, .trickle_interval = 2s}});
  server.Start();

  HTTPRequestInfo info = Info("/endless");
  // 4 shifted left by 20 is 4194304, the number expected in the log message below.
  EXPECT_EQ(info.maxResponseBytes, 4u << 20);
  EXPECT_EQ(Send(info), 65);
  // Nothing of the refused answer is handed over, so a caller cannot take a cut-off document for a
  // whole one.
  EXPECT_TRUE(body.empty());
  const std::vector<std::string> errors = testsupport::LogCapture::messagesAt(nelvo::kLogError);
  EXPECT_NE(std::find(errors.begin(), errors.end(),
                      "The answer's body passed its limit of 4194304 bytes: the answer is refused"),
            errors.end());

  info = Info("/fast");
  info.maxResponseBytes = 1000;
  EXPECT_EQ(Send(info), 65);
  // The limit is inclusive: 1000 bytes under a cap of 1000 are accepted, and a 1001st would end
  // the exchange with 65.
  info = Info("/exact");
  info.maxResponseBytes = 1000;
  EXPECT_EQ(Send(info), 0);
  EXPECT_EQ(body.size(), 1000u);

  platform::Timing::SetScaleForTesting(0.01);
  info = Info("/slow");
  info.timeout = 20;
  EXPECT_EQ(Send(info), 2);
  server.Stop();
}

TEST_F(HTTPConnectorTest, CertificateFailuresHaveTheirCodes) {
  testbed::TestServer tls({.tls = true});
  tls.AddRoute("/s", {.body = testbed::Body::Text("secure")});
  tls.Start();
  testbed::TestServer expired({.tls = true, .expired_certificate = true});
  expired.AddRoute("/s", {.body = testbed::Body::Text("secure")});
  expired.Start();
  HTTPRequestInfo info;
  info.method = "GET";
  info.timeout = 10;

  info.host = tls.url("/s");
  EXPECT_EQ(Send(info), 0);
  EXPECT_EQ(body, "secure");
  info.host = expired.url("/s");
  EXPECT_EQ(Send(info), 99);

  // From here on the server that was accepted above is refused with 97, as one with an unknown
  // root. The setting stays in force until the next SetUp, so checks that need the test CA belong
  // above this line.
  platform::net::TlsSettings::SetExtraCaFile("");
  info.host = tls.url("/s");
  EXPECT_EQ(Send(info), 97);
  EXPECT_EQ(connector.lastStreamError().domain, platform::net::kStreamDomainSSL);
}

TEST_F(HTTPConnectorTest, TransportFailuresMapToTheirClasses) {
  using platform::net::FailureFacts;
  // Each row gives the facts of a failure and the result code expected for it. The four
  // verification failures share one curl code and differ only in OpenSSL's verify result: two
  // issuer errors give 97 and 98, expiry gives 99, and a certificate that is not yet valid falls
  // back to the general TLS code 70. A curl time-out maps to 65, whereas the end of the
  // connector's own wait is reported as 2.
  struct Row {
    FailureFacts facts;
    int32_t result;
  } rows[] = {
      {{.curlCode = CURLE_COULDNT_CONNECT, .osErrno = ECONNREFUSED}, 65},
      {{.curlCode = CURLE_RECV_ERROR, .osErrno = ECONNRESET}, 65},
      {{.curlCode = CURLE_OPERATION_TIMEDOUT}, 65},
      {{.curlCode = CURLE_COULDNT_RESOLVE_HOST}, 66},
      {{.curlCode = CURLE_WEIRD_SERVER_REPLY}, 68},
      {{.curlCode = CURLE_PARTIAL_FILE}, 68},
      {{.curlCode = CURLE_TOO_MANY_REDIRECTS}, 68},
      {{.curlCode = CURLE_PEER_FAILED_VERIFICATION,
        .verifyResult = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
       97},
      {{.curlCode = CURLE_PEER_FAILED_VERIFICATION,
        .verifyResult = X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT},
       98},
      {{.curlCode = CURLE_PEER_FAILED_VERIFICATION, .verifyResult = X509_V_ERR_CERT_HAS_EXPIRED},
       99},
      {{.curlCode = CURLE_PEER_FAILED_VERIFICATION, .verifyResult = X509_V_ERR_CERT_NOT_YET_VALID},
       70},
      {{.curlCode = CURLE_SSL_CONNECT_ERROR}, 70},
      {{.curlCode = CURLE_FILESIZE_EXCEEDED}, 70},
  };
  // Takes both steps the rows depend on: ClassifyFailure turns the facts into a stream error, and
  // ResultForStreamError turns that into the code. The trace prints the curl code of a failing
  // row.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.facts.curlCode);
    EXPECT_EQ(HTTPConnector::ResultForStreamError(platform::net::ClassifyFailure(row.facts).stream),
              row.result);
  }
  // A port nobody listens on, for real.
  HTTPRequestInfo info;
  info.host = "http://127.0.0.1:1/";
  info.method = "GET";
  info.timeout = 10;
  EXPECT_EQ(Send(info), 65);
}

// Adds a running server with one open route and one that answers 401 every time. The base SetUp
// runs first and clears the proxy variables, so requests go straight to the server until a test
// calls UseProxy.
class HTTPConnectorProxyTest : public HTTPConnectorTest {
 protected:
  void SetUp() override {
    HTTPConnectorTest::SetUp();
    server.AddRoute("/via", {.body = testbed::Body::Text("through")});
    server.AddRoute("/login", {.status = 401,
                               .headers = {{"WWW-Authenticate", "Basic realm=\"svc\""}},
                               .body = testbed::Body::Text("who?")});
    server.Start();
  }

  // Sets both variables so that http and https addresses go through the same proxy, overwriting
  // earlier values. They stay set after the test, until the next SetUp clears them.
  void UseProxy(const std::string& url) {
    setenv("http_proxy", url.c_str(), 1);
    setenv("https_proxy", url.c_str(), 1);
  }

  testsupport::TempDir dir;
};

TEST_F(HTTPConnectorProxyTest, BasicProxyPassUsesTheStoredCredentials) {
  testbed::Tinyproxy proxy(dir.path(), "agent", "pr0xy-pw");
  proxy.Start();
  UseProxy(proxy.url());
  ASSERT_TRUE(connector.setProxyCredentials("agent", "pr0xy-pw"));
  EXPECT_EQ(Send(Info("/via")), 0);
  EXPECT_EQ(body, "through");
  // The proxy answers the first attempt with 407 itself, so only the re-send with credentials gets
  // as far as the server.
  EXPECT_EQ(server.RequestsTo("/via").size(), 1u);

  // A 401 after the proxy pass takes the server credentials once; their answer is the result.
  EXPECT_EQ(Send(Info("/login")), 401);
  auto logins = server.RequestsTo("/login");
  ASSERT_EQ(logins.size(), 2u);
  EXPECT_FALSE(logins[0].has_header("Authorization"));
  EXPECT_TRUE(logins[1].has_header("Authorization"));

  for (const auto& line : testsupport::LogCapture::lines())
    EXPECT_EQ(line.message.find("pr0xy-pw"), std::string::npos) << line.message;
}

// UseProxy is not called, so no proxy pass takes place. Server credentials are tried only after
// such a pass, which leaves the first 401 as the final result after a single request.
TEST_F(HTTPConnectorProxyTest, A401WithoutProxyPassAppliesNoCredentials) {
  EXPECT_EQ(Send(Info("/login")), 401);
  auto logins = server.RequestsTo("/login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_FALSE(logins[0].has_header("Authorization"));
}

TEST_F(HTTPConnectorProxyTest, RefusedProxyCredentialsGive191) {
  // With always_challenge the proxy goes on answering 407 whatever it is sent, so the number of
  // re-sends is decided by the connector alone.
  testbed::ChallengeProxy proxy({.scheme = testbed::ProxyScheme::kBasic,
                                 .user = "agent",
                                 .password = "right",
                                 .always_challenge = true});
  proxy.Start();
  UseProxy(proxy.url());

  // Without a user name: one re-send with empty credentials, then 191.
  EXPECT_EQ(Send(Info("/via")), 191);
  EXPECT_EQ(proxy.Requests().size(), 2u);

  // With one: two passes, then 191.
  ASSERT_TRUE(connector.setProxyCredentials("agent", "wrong"));
  EXPECT_EQ(Send(Info("/via")), 191);
  auto seen = proxy.Requests();
  // The count covers both sends: 2 requests from the one without a user name, then 3 from the one
  // with it. Index 2 is thus the first attempt of the second send, which goes out without
  // credentials: they are added only in answer to a challenge.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_TRUE(seen[2].proxy_authorization.empty());
  EXPECT_EQ(seen[3].proxy_authorization.rfind("Basic ", 0), 0u);
  EXPECT_EQ(seen[4].proxy_authorization, seen[3].proxy_authorization);
  EXPECT_TRUE(server.RequestsTo("/via").empty());
}

TEST_F(HTTPConnectorProxyTest, AlternatingChallengesEndAfterThePassLimit) {
  // A proxy that, after refusing the proxy credentials once, alternates between its own 407
  // and a server-like 401 for ever.
  std::atomic<int> seen{0};
  // An ordinary test server plays the proxy, with a handler for every path. It is declared after
  // the counter because the handler holds a reference to it, so the counter must outlive the
  // server.
  testbed::TestServer proxy;
  proxy.AddHandler("GET", "*", [&](const testbed::RecordedRequest&) {
    // The answers run 407, 407, 401, 407, 401, 407. The plain attempt and the first proxy pass are
    // refused, and the second proxy pass gets the 401. The server credentials (request 4) meet a
    // 407, which opens the third pass: request 5 gets a 401, and request 6, with server
    // credentials again, a 407. No pass is left, so the result is 190.
    int n = ++seen;
    if (n <= 2 || n % 2 == 0)
      return testbed::Reply{.status = 407,
                            .headers = {{"Proxy-Authenticate", "Basic realm=\"p\""}}};
    return testbed::Reply{.status = 401, .headers = {{"WWW-Authenticate", "Basic realm=\"s\""}}};
  });
  proxy.Start();
  UseProxy(proxy.url());
  ASSERT_TRUE(connector.setProxyCredentials("agent", "pw"));

  // First attempt, two proxy passes, then one more pass opened by a 407 to the server
  // credentials; that third pass is the last.
  EXPECT_EQ(Send(Info("/via")), 190);
  EXPECT_EQ(seen, 6);
  auto requests = proxy.Requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_FALSE(requests[0].has_header("Proxy-Authorization"));
  EXPECT_TRUE(requests[1].has_header("Proxy-Authorization"));
  EXPECT_TRUE(requests[3].has_header("Authorization"));
  proxy.Stop();
}

TEST_F(HTTPConnectorProxyTest, NtlmProxyPassSendsDomainAndUser) {
  testbed::TestServer tls({.tls = true});
  tls.AddRoute("/via", {.body = testbed::Body::Text("tunnelled")});
  tls.Start();
  testbed::ChallengeProxy proxy(
      {.scheme = testbed::ProxyScheme::kNtlm, .user = "jdoe", .domain = "CORP"});
  proxy.Start();
  UseProxy(proxy.url());
  ASSERT_TRUE(connector.setProxyCredentials("CORP\\jdoe", "secret"));

  // The two addresses take different ways through the proxy: the http request is forwarded, while
  // the https one needs a tunnel first. The NTLM exchange has to succeed on both.
  for (const std::string& url : {server.url("/via"), tls.url("/via")}) {
    SCOPED_TRACE(url);
    HTTPRequestInfo info;
    info.host = url;
    info.method = "GET";
    info.timeout = 10;
    EXPECT_EQ(Send(info), 0);
    EXPECT_EQ(body, url == server.url("/via") ? "through" : "tunnelled");
  }
  int identities = 0;
  for (const testbed::ProxyRequest& request : proxy.Requests()) {
    // An NTLM login takes several messages, and domain and user travel in the last one from the
    // client. Requests without an identity are skipped, so one login for each of the two addresses
    // gives 2.
    if (request.ntlm) {
      ++identities;
      EXPECT_EQ(request.ntlm->domain, "CORP");
      EXPECT_EQ(request.ntlm->user, "jdoe");
    }
  }
  EXPECT_EQ(identities, 2);
}

// Filled in on the connector's worker thread and read by the test. The starting result of -1 is
// none of the connector's codes, so it shows that no completion has come. The body is a plain
// string, so it is read only once busy() is false or the connector has been destroyed.
struct AsyncOutcome {
  std::atomic<int> calls{0};
  std::atomic<int32_t> result{-1};
  std::string body;
};

// The body must be copied here, since the connector's containers are valid only during the call.
// The count is raised last, so a reader that sees it raised also sees the stored result.
void Completed(int32_t result, Headers&, std::string& body, void* data) {
  auto* outcome = static_cast<AsyncOutcome*>(data);
  outcome->body = body;
  outcome->result = result;
  outcome->calls++;
}

TEST_F(HTTPConnectorTest, OneAsynchronousRequestAtATime) {
  testbed::Faults slow;
  slow.delay_headers = 300ms;
  server.AddRoute("/slow", {.body = testbed::Body::Text("slow answer"), .faults = slow});
  server.AddRoute("/fast", {.body = testbed::Body::Text("fast answer")});
  server.Start();

  AsyncOutcome first, second;
  ASSERT_EQ(connector.SendHTTPRequestAsync(Info("/slow"), &first, &Completed), 0);
  EXPECT_TRUE(connector.busy());
  // The first request is still held back by its 300 ms delay, so this one is refused, not queued.
  // A refused start never calls the callback, which is why second.calls must still be 0 further
  // down.
  EXPECT_EQ(connector.SendHTTPRequestAsync(Info("/fast"), &second, &Completed), 4);
  HTTPRequestInfo invalid;
  EXPECT_EQ(connector.SendHTTPRequestAsync(invalid, &second, &Completed), 4);

  ASSERT_TRUE(server.WaitForRequests(1, 10s));
  // Polls for at most 1000 times 10 ms, about 10 s, so a request that never finishes fails the
  // next check instead of hanging the test.
  for (int i = 0; i < 1000 && connector.busy(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(connector.busy());
  EXPECT_EQ(first.calls, 1);
  EXPECT_EQ(first.result, 0);
  EXPECT_EQ(first.body, "slow answer");
  EXPECT_EQ(second.calls, 0);
  EXPECT_TRUE(server.RequestsTo("/fast").empty());

  // Free again: the next one is taken.
  ASSERT_EQ(connector.SendHTTPRequestAsync(Info("/fast"), &second, &Completed), 0);
  for (int i = 0; i < 1000 && connector.busy(); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(second.body, "fast answer");
}

TEST_F(HTTPConnectorTest, DestructorWaitsForTheAsynchronousRequest) {
  testbed::Faults slow;
  slow.delay_headers = 300ms;
  server.AddRoute("/slow", {.body = testbed::Body::Text("late"), .faults = slow});
  server.Start();
  AsyncOutcome outcome;
  {
    // The inner scope destroys the connector right after the start, while the answer is still 300
    // ms away. The outcome lives outside it because the callback writes there during the
    // destructor. The checks after the scope need no polling.
    HTTPConnector shortLived;
    ASSERT_EQ(shortLived.SendHTTPRequestAsync(Info("/slow"), &outcome, &Completed), 0);
  }
  EXPECT_EQ(outcome.calls, 1);
  EXPECT_EQ(outcome.body, "late");
}

TEST_F(HTTPConnectorTest, CancelEndsTheRequestInProgressOnly) {
  testbed::Faults stall;
  stall.delay_headers = 60s;
  server.AddRoute("/stall", {.body = testbed::Body::Text("never"), .faults = stall});
  server.AddRoute("/ok", {.body = testbed::Body::Text("fine")});
  server.Start();

  EXPECT_FALSE(connector.Cancel());  // nothing in progress: nothing is remembered
  HTTPRequestInfo info = Info("/stall");
  info.timeout = 60;
  std::atomic<std::chrono::steady_clock::time_point> cancelled{};
  std::thread canceller([&] {
    // Cancel() returns false when no request is in progress, so the thread first waits until the
    // server has seen one. The time is taken before the call, so the measured span includes all of
    // the cancelling.
    server.WaitForRequests(1, 10s);
    std::this_thread::sleep_for(100ms);
    cancelled = std::chrono::steady_clock::now();
    EXPECT_TRUE(connector.Cancel());
  });
  EXPECT_EQ(Send(info), 5);
  const auto ended = std::chrono::steady_clock::now();
  canceller.join();
  // Ended by the cancel, not by the time-out (60 s): measured from the cancel, since getting the
  // request to the server takes what a loaded machine takes.
  EXPECT_LT(ended - cancelled.load(), 10s);

  // The flag belonged to that request.
  EXPECT_EQ(Send(Info("/ok")), 0);
  EXPECT_EQ(body, "fine");
  server.Stop();
}

TEST_F(HTTPConnectorTest, LogsLeaveSecretsOut) {
  server.AddRoute("/cookie",
                  {.headers = {{"Set-Cookie", "sid=S3SSION; Path=/"}, {"X-Token", "T0KEN-VALUE"}},
                   .body = testbed::Body::Text("ok")});
  server.Start();
  ASSERT_TRUE(connector.setProxyCredentials("user", "PR0XY-PASS"));
  HTTPRequestInfo info = Info("/cookie");
  // The query goes onto host, which holds the whole URL here.
  info.host += "?access_token=QUERY-T0KEN&api_key=QUERY-K3Y&x=1";
  info.headers = {{"Authorization", "Bearer AUTH-VALUE"},
                  {"Cookie", "a=C00KIE"},
                  {"x-api-key", "HEADER-K3Y"},
                  {"X-Visible", "shown"}};
  EXPECT_EQ(Send(info), 0);
  EXPECT_EQ(headers["Set-Cookie"], "sid=S3SSION; Path=/");  // the caller still gets it

  std::string all;
  for (const auto& line : testsupport::LogCapture::lines())
    all += line.message + "\n";
  for (const char* secret : {"AUTH-VALUE", "C00KIE", "S3SSION", "T0KEN-VALUE", "QUERY-T0KEN",
                             "PR0XY-PASS", "QUERY-K3Y", "HEADER-K3Y"})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in\n" << all;
  // Finding no secrets would prove nothing if the log were empty. These checks show that harmless
  // headers and parameters are still written out, and that a secret one keeps its name and loses
  // only its value.
  EXPECT_NE(all.find("X-Visible : shown"), std::string::npos);
  EXPECT_NE(all.find("x-api-key : <redacted>"), std::string::npos);
  EXPECT_NE(all.find("api_key=<redacted>&x=1"), std::string::npos);
  EXPECT_NE(all.find("Response code = 200"), std::string::npos);
}

TEST(HTTPConnectorParts, ParseURL) {
  struct Case {
    const char* address;
    const char* host;
    const char* path;
    int32_t port;
  } cases[] = {
      {"https://svc.example:8443/a/b?c=1", "svc.example", "a/b?c=1", 443},
      {"http://svc.example:8080/x", "svc.example", "x", 8080},
      {"http://svc.example/x", "svc.example", "x", 80},
      {"svc.example", "svc.example", "", 80},
      {"ftp://h:21", "h", "", 21},
      {"http://[::1]/x#f", "[::1]", "x#f", 80},
      {"http://[::1]:8080/x", "[::1]", "x", 8080},
      {"https://user:pw@svc.example/x", "svc.example", "x", 443},
  };
  for (const Case& c : cases) {
    // A fresh request for each row keeps fields filled by an earlier address from hiding one that
    // was not set.
    HTTPRequestInfo info;
    EXPECT_TRUE(HTTPConnector::ParseURL(c.address, info));
    EXPECT_EQ(info.host, c.host) << c.address;
    EXPECT_EQ(info.path, c.path) << c.address;
    EXPECT_EQ(info.port, c.port) << c.address;
  }
  HTTPRequestInfo info;
  EXPECT_FALSE(HTTPConnector::ParseURL("http://svc.example:x/y", info));
}

TEST(HTTPConnectorParts, UserAgentAndCredentialsAndQuery) {
  // Only major and minor reach the string: 13.4.1 is shown as 13.4.
  platform::SetOperatingSystemVersionForTesting(platform::OsVersion{13, 4, 1});
  EXPECT_EQ(HTTPConnector::GetUserAgentString("VandryInstaller"),
            "VandryInstaller/5.4.0.534/Mac-13.4");
  platform::SetOperatingSystemVersionForTesting(std::nullopt);
  EXPECT_EQ(HTTPConnector::GetUserAgentString("VandryInstaller"), "VandryInstaller/5.4.0.534/Mac");

  testsupport::LogCapture logs;
  HTTPConnector connector;
  EXPECT_FALSE(connector.setProxyCredentials("", "pw"));
  EXPECT_EQ(
      testsupport::LogCapture::messagesAt(nelvo::kLogTrace),
      std::vector<std::string>{"Empty userName while setting proxy credentials for HTTP request"});
  EXPECT_TRUE(connector.setProxyCredentials("u", "p"));

  // The map sorts its keys, so "a" comes before "b" whatever the order they were given in, and the
  // same parameters always produce the same address.
  EXPECT_EQ(HTTPConnector::AppendQueryParameters("http://h/p", {{"b", "2"}, {"a", "1"}}),
            "http://h/p?a=1&b=2");
}

}  // namespace
