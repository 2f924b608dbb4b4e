/*
 * Drives the request layer against local servers and proxies, checking statuses, responses,
 * retries, time-outs and cancellation. Requests come from the connector functions and go out
 * through the fixture's Send; the results are then compared with what the server recorded and what
 * the log holds. The fixture clears the proxy environment and shrinks time, so waits of several
 * seconds pass in a fraction of that. Time bounds taken from Timing::NowMs are therefore in the
 * request's own seconds, those from steady_clock in real ones.
 */
#include "signin/transport/http_request.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "platform/net/tls_settings.h"
#include "platform/timing.h"
#include "platform/unique_fd.h"
#include "signin/foundation/testing/signin_recording_log_target.h"
#include "signin/transport/http_request_stream.h"
#include "testbed/proxy/challenge_proxy.h"
#include "testbed/proxy/tinyproxy.h"
#include "testbed/server/test_certificates.h"
#include "testbed/server/test_server.h"
#include "testbed/support/net_test_support.h"
#include "testbed/support/test_support.h"

namespace talvo::kvl::internal {
namespace {

using namespace std::chrono_literals;
using platform::Timing;

// A loopback port nobody listens on (kept bound, so nobody else takes it).
class RefusedPort {
 public:
  // Port 0 lets the kernel choose a free port, and getsockname reads back which one. Without a
  // listen call a connection attempt is refused.
  RefusedPort() : socket_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(socket_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  }
  const std::string& url() const { return url_; }

 private:
  // Closing the socket would free the port, so the object must outlive the sends that use its URL.
  platform::UniqueFd socket_;
  std::string url_;
};

class HttpRequestTest : public ::testing::Test {
 protected:
  // Proxy and CA settings of the machine must not reach these exchanges. At a scale of 0.05 a
  // 2-second wait takes 100 ms.
  void SetUp() override {
    testsupport::ClearProxyEnvironment();
    unsetenv("VANDRY_EXTRA_CA_FILE");
    Timing::SetScaleForTesting(0.05);
  }
  void TearDown() override { Timing::SetScaleForTesting(1); }

  // The default time-out (30 s real at this scale) outlasts any exchange here ten times over on a
  // loaded machine: only tests whose point is a time-out pass a short one.
  HttpRequestStatus Send(HttpRequest* request, HttpRestResponseData& response,
                         int32_t timeout = 600, uint32_t retries = 0) {
    // The by-value parameter supplies the modifiable int that the reference argument needs.
    return HttpRequest::SendHttpRequestSync(request, response, timeout, retries);
  }

  // Counts records that contain the text anywhere, so one record counts once and a short text can
  // match longer ones.
  int Count(const std::string& text) {
    const auto records = log->Records();
    return static_cast<int>(std::count_if(records.begin(), records.end(), [&](const auto& r) {
      return r.message.find(text) != std::string::npos;
    }));
  }

  // Made anew for each test with the fixture, so the counts cover that test alone.
  testing::ScopedLogRecording log;
  testbed::TestServer server;
};

TEST_F(HttpRequestTest, AnswerCodesMapToStatuses) {
  // The values sit on both sides of the rules: 417 and 418 part a listed code from an unlisted
  // one, 505 and 506 mark the end of the server range.
  const struct {
    int code;
    HttpRequestStatus status;
  } cases[] = {{200, 0},  {204, 0},  {302, 0},  {418, 0},  {400, 12}, {401, 9},  {402, 12},
               {403, 12}, {404, 13}, {405, 12}, {406, 12}, {407, 8},  {408, 6},  {409, 12},
               {410, 3},  {411, 3},  {412, 12}, {413, 3},  {414, 3},  {415, 12}, {416, 12},
               {417, 3},  {428, 0},  {429, 14}, {430, 0},  {500, 15}, {501, 15}, {502, 15},
               {503, 15}, {504, 15}, {505, 15}, {506, 0}};
  for (const auto& c : cases)
    server.AddRoute("/code/" + std::to_string(c.code), {.status = c.code});
  server.Start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto request =
        HttpRestConnectorForGet(server.url("/code/" + std::to_string(c.code)), {}, {}, "", false);
    HttpRestResponseData response;
    EXPECT_EQ(Send(request.get(), response), c.status);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.responseCode, c.code);
  }
  // Retried statuses were not retried: one request each.
  EXPECT_EQ(server.Requests().size(), std::size(cases));
  // -1 is the code of a response without an answer. Its mapping to success is why the sender maps
  // codes only after a completed exchange.
  EXPECT_EQ(HttpRequest::MapResponseCode(-1), 0);
}

TEST_F(HttpRequestTest, BodiesArriveWholeWithTheirHeaders) {
  // The explicit length is needed because the literal holds a NUL, which would otherwise end the
  // string after 'a'.
  const std::string bytes("a\0b\xff", 4);
  // One standard name in lower case and one unknown name, to tell respelling from passing through.
  server.AddRoute("/bytes", {.headers = {{"cache-control", "no-cache"}, {"x-Custom", "1"}},
                             .body = testbed::Body::Text(bytes)});
  server.AddRoute("POST", "/empty", {.status = 204});
  server.AddRedirect("/old", "/bytes");
  server.Start();

  auto request = HttpRestConnectorForGet(server.url("/old"), {}, {}, "", true);
  HttpRestResponseData response;
  ASSERT_EQ(Send(request.get(), response), 0);
  EXPECT_EQ(response.responseCode, 200);  // the redirect was followed
  EXPECT_EQ(response.body, bytes);
  EXPECT_EQ(response.rawBody, bytes);
  std::string value;
  // The server sent this name in lower case. Only the respelled form is found, as the lookup is
  // exact.
  EXPECT_TRUE(FindHeaderValue(response.headers, "Cache-Control", value));
  EXPECT_EQ(value, "no-cache");
  EXPECT_FALSE(FindHeaderValue(response.headers, "cache-control", value));
  EXPECT_TRUE(FindHeaderValue(response.headers, "x-Custom", value));  // not a standard field
  EXPECT_TRUE(FindHeaderValue(response.headers, "Content-Length", value));
  EXPECT_EQ(value, "4");

  auto empty = HttpRestConnectorForPost(server.url("/empty"), {}, {}, "");
  HttpRestResponseData none;
  EXPECT_EQ(Send(empty.get(), none), 0);
  EXPECT_EQ(none.responseCode, 204);
  EXPECT_EQ(none.body, "");
  EXPECT_EQ(none.rawBody, "");  // not asked for
  // One record: the body of the first exchange was not empty, so only the 204 logs this.
  EXPECT_EQ(Count("Got empty response"), 1);
}

TEST_F(HttpRequestTest, QueryBodyAndOneContentLength) {
  server.AddHandler("POST", "/post", [](const testbed::RecordedRequest&) {
    return testbed::Reply{.body = testbed::Body::Text("ok")};
  });
  server.AddRoute("/get", {.body = testbed::Body::Text("ok")});
  server.Start();

  // The given length of 999 must give way to 5, the size of "hello".
  auto request = HttpRestConnectorForPost(server.url("/post"),
                                          {{"Content-Length", "999"}, {"X-Token-Kind", "device"}},
                                          {{"x", "1"}, {"code", "a b&c"}}, "hello");
  HttpRestResponseData response;
  ASSERT_EQ(Send(request.get(), response), 0);
  const testbed::RecordedRequest got = server.RequestsTo("/post").at(0);
  EXPECT_EQ(got.method, "POST");
  // The space becomes '+' and the '&' inside the value %26, so the server still sees two pairs.
  EXPECT_EQ(got.query, "x=1&code=a+b%26c");
  EXPECT_EQ(got.body, "hello");
  EXPECT_EQ(got.header("X-Token-Kind"), "device");
  // Compares without case so that a second length field in another spelling would be counted too.
  EXPECT_EQ(std::count_if(
                got.headers.begin(), got.headers.end(),
                [](const auto& h) { return strcasecmp(h.first.c_str(), "Content-Length") == 0; }),
            1);
  EXPECT_EQ(got.header("Content-Length"), "5");

  // The log shows the address without its query.
  EXPECT_EQ(Count("SendHttpRequestSyncInternal: Calling endpoint " + server.url("/post")), 1);
  EXPECT_EQ(Count("a+b"), 0);
  EXPECT_EQ(Count("code="), 0);

  // A body that is no UTF-8 text cannot be made into a request: nothing is sent.
  auto binary = HttpRestConnectorForPost(server.url("/post"), {}, {}, "\xff\xfe");
  HttpRestResponseData untouched;
  EXPECT_EQ(Send(binary.get(), untouched), 5);
  // The request's embedded response was never filled, so what is copied out are its defaults, with
  // 16 as the status.
  EXPECT_EQ(untouched.status, 16);
  EXPECT_EQ(server.RequestsTo("/post").size(), 1u);

  auto plain = HttpRestConnectorForGet(server.url("/get"), {}, {}, "", false);
  ASSERT_EQ(Send(plain.get(), response), 0);
  EXPECT_EQ(server.RequestsTo("/get").at(0).target, "/get");
}

TEST_F(HttpRequestTest, RefusedConnectionsAreRetriedWithBackOff) {
  Timing::SetScaleForTesting(0.1);
  RefusedPort refused;
  auto request = HttpRestConnectorForPost(refused.url(), {}, {}, "{}");
  HttpRestResponseData response;
  const int64_t start = Timing::NowMs();
  EXPECT_EQ(Send(request.get(), response, 60, 2), 3);
  const int64_t elapsed = Timing::NowMs() - start;
  EXPECT_GE(elapsed, 6000);   // 2 s, then 4 s
  EXPECT_LT(elapsed, 11000);  // and no third wait of 5 s
  EXPECT_EQ(Count("Request about to start"), 3);
  EXPECT_EQ(Count("retry count: 1"), 1);
  EXPECT_EQ(Count("retry count: 2"), 1);
  EXPECT_EQ(response.status, 3);
  EXPECT_EQ(response.responseCode, -1);

  auto once = HttpRestConnectorForPost(refused.url(), {}, {}, "{}");
  EXPECT_EQ(Send(once.get(), response, 60, 0), 3);
  // The log still holds the three starts from above; without retries this send adds one.
  EXPECT_EQ(Count("Request about to start"), 4);
}

TEST_F(HttpRequestTest, CancelBeforeAndDuringTheExchange) {
  testbed::Faults slow;
  // The headers are held back so that the exchange is still running when the cancel comes.
  slow.delay_headers = 600s;
  server.AddRoute("/slow", {.body = testbed::Body::Text("late"), .faults = slow});
  server.Start();

  auto early = HttpRestConnectorForGet(server.url("/slow"), {}, {}, "", false);
  // No stream exists yet, so this only sets the flag; the send then stops before opening a
  // connection and the server sees nothing.
  early->Cancel();
  HttpRestResponseData untouched;
  EXPECT_EQ(Send(early.get(), untouched), 7);
  EXPECT_EQ(untouched.status, 16);
  EXPECT_EQ(untouched.responseCode, -1);
  EXPECT_TRUE(server.Requests().empty());

  auto running = HttpRestConnectorForGet(server.url("/slow"), {}, {}, "", false);
  std::thread canceller([&] {
    // Waits until the server has the request, so the cancel meets a running exchange.
    ASSERT_TRUE(server.WaitForRequests(1, 60s));
    running->Cancel();
  });
  HttpRestResponseData response;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Send(running.get(), response), 7);
  canceller.join();
  // Real time: the 600-second time-out would take 30 seconds at this scale, so ending within 5
  // shows that the cancel did it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Unlike the early cancel, which left 16, a running exchange stores its response with the final
  // status.
  EXPECT_EQ(response.status, 7);
}

// The shutdown flag set here is never cleared, so a test that sends requests needs a process in
// which this one has not yet run.
TEST_F(HttpRequestTest, CancelAllEndsBackOffsAndInFlightRequestsForGood) {
  testbed::Faults slow;
  slow.delay_headers = 600s;
  server.AddRoute("/slow", {.body = testbed::Body::Text("late"), .faults = slow});
  server.Start();
  RefusedPort refused;

  auto retrying = HttpRestConnectorForPost(refused.url(), {}, {}, "");
  auto waiting = HttpRestConnectorForGet(server.url("/slow"), {}, {}, "", false);
  // No status has the value -1, so a thread that failed to store its result would show.
  HttpRequestStatus retried = -1, inFlight = -1;
  int64_t retriedFor = 0;
  std::thread first([&] {
    HttpRestResponseData response;
    const int64_t start = Timing::NowMs();
    retried = Send(retrying.get(), response, 60, 5);
    retriedFor = Timing::NowMs() - start;
  });
  std::thread second([&] {
    HttpRestResponseData response;
    inFlight = Send(waiting.get(), response);
  });
  ASSERT_TRUE(server.WaitForRequests(1, 60s));
  // The retry count is logged just before the wait begins. Should the cancel slip in between, the
  // wait's condition sees the flag and returns at once.
  while (Count("retry count: 1") == 0)
    Timing::Sleep(100ms);
  HttpRequest::CancelAllRequests();
  first.join();
  second.join();
  EXPECT_EQ(retried, 3);         // the last attempt's status
  EXPECT_LT(retriedFor, 11000);  // without the cancel: 2 + 4 + 5 + 5 + 5 s
  EXPECT_EQ(inFlight, 7);
  // The woken back-off may leave the list before the cancel loop runs: one or two.
  EXPECT_EQ(Count("CancelAllInFlightRequets: In-flight requests "), 1);

  // Nothing is sent any more.
  server.ClearRequests();
  auto later = HttpRestConnectorForGet(server.url("/slow"), {}, {}, "", false);
  HttpRestResponseData sentinel;
  // Differs from the default of -1, to show that the response is not written at all.
  sentinel.responseCode = 123;
  EXPECT_EQ(Send(later.get(), sentinel), 7);
  EXPECT_EQ(sentinel.responseCode, 123);
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(Count("Request started after shutdown requested, CANCELLED"), 1);
}

TEST_F(HttpRequestTest, SilenceAndSlownessTimeOut) {
  Timing::SetScaleForTesting(0.2);  // a loaded machine must not look silent for T
  testbed::Faults stalled;
  stalled.delay_headers = 600s;
  server.AddRoute("/stalled", {.body = testbed::Body::Text("never"), .faults = stalled});
  testbed::Faults trickle;
  trickle.trickle_bytes = 1;
  trickle.trickle_interval = 1000ms;  // never silent for T, but slower than 2T in all
  server.AddRoute("/trickle", {.body = testbed::Body::Text("0123456789"), .faults = trickle});
  server.Start();

  auto silent = HttpRestConnectorForGet(server.url("/stalled"), {}, {}, "", false);
  HttpRestResponseData response;
  int64_t start = Timing::NowMs();
  // T is 2 seconds, so silence ends this one at about 2 seconds, well before the 2T limit of 4.
  EXPECT_EQ(Send(silent.get(), response, 2), 6);
  EXPECT_GE(Timing::NowMs() - start, 1900);  // the clock reads whole milliseconds
  EXPECT_LT(Timing::NowMs() - start, 4000);
  EXPECT_EQ(response.responseCode, -1);

  auto slow = HttpRestConnectorForGet(server.url("/trickle"), {}, {}, "", false);
  start = Timing::NowMs();
  EXPECT_EQ(Send(slow.get(), response, 2), 6);
  // Each byte restarts the silence limit, so it is 2T, 4 seconds, that ends this one.
  EXPECT_GE(Timing::NowMs() - start, 3900);
  EXPECT_LT(Timing::NowMs() - start, 9000);  // the body alone takes 10 s
  // The answer had begun, so its code and the part of the body that arrived are kept beside the
  // time-out status.
  EXPECT_EQ(response.responseCode, 200);
  EXPECT_LT(response.body.size(), 10u);
}

TEST_F(HttpRequestTest, AnswersAreCappedAndHttpsNeverTurnsIntoHttp) {
  // A few KiB of gzip that would decode to 64 MiB: refused at the cap, never held whole.
  server.AddRoute("/bomb", {.body = testbed::Body::Text(std::string(64 << 20, '0')), .gzip = true});
  server.AddRoute("/plain", {.body = testbed::Body::Text("in the clear")});
  server.Start();
  auto bomb = HttpRestConnectorForGet(server.url("/bomb"), {}, {}, "", false);
  HttpRestResponseData response;
  EXPECT_NE(Send(bomb.get(), response), 0);
  EXPECT_LE(response.body.size(), 4u << 20);

  testbed::TestServer tls({.tls = true});
  tls.AddRedirect("/down", server.url("/plain"));
  tls.Start();
  // The test CA is accepted first; otherwise the certificate would fail the exchange and the
  // redirect would not be reached.
  platform::net::TlsSettings::SetExtraCaFile(testbed::CaFile());
  auto down = HttpRestConnectorForGet(tls.url("/down"), {}, {}, "", false);
  HttpRestResponseData refused;
  EXPECT_NE(Send(down.get(), refused), 0);
  EXPECT_EQ(refused.body, "");
  // The plain server saw no request, so the redirect itself was refused rather than its body
  // dropped.
  EXPECT_TRUE(server.RequestsTo("/plain").empty());
}

TEST_F(HttpRequestTest, UntrustedCertificatesAreRefused) {
  testbed::TestServer tls({.tls = true});
  tls.AddRoute("/secure", {.body = testbed::Body::Text("secret")});
  tls.Start();
  // This send has to come before SetExtraCaFile, while the server's certificate is still unknown.
  auto request = HttpRestConnectorForGet(tls.url("/secure"), {}, {}, "", false);
  HttpRestResponseData response;
  EXPECT_EQ(Send(request.get(), response), 16);
  EXPECT_EQ(response.responseCode, -1);
  EXPECT_EQ(response.body, "");

  platform::net::TlsSettings::SetExtraCaFile(testbed::CaFile());
  auto trusted = HttpRestConnectorForGet(tls.url("/secure"), {}, {}, "", false);
  EXPECT_EQ(Send(trusted.get(), response), 0);
  EXPECT_EQ(response.body, "secret");
}

TEST_F(HttpRequestTest, StoredProxyCredentialsAnswerTheProxy) {
  server.AddRoute("/via", {.body = testbed::Body::Text("through")});
  server.Start();
  testsupport::TempDir dir;
  testbed::Tinyproxy proxy(dir.path(), "agent", "s3cret");
  proxy.Start();
  // Set after SetUp has cleared the proxy variables; the requests below go through this proxy
  // until the variable changes.
  setenv("http_proxy", proxy.url().c_str(), 1);

  auto without = HttpRestConnectorForGet(server.url("/via"), {}, {}, "", false);
  HttpRestResponseData response;
  EXPECT_EQ(Send(without.get(), response), 8);
  EXPECT_EQ(response.responseCode, 407);

  auto with = HttpRestConnectorForGet(server.url("/via"), {}, {}, "", false);
  EXPECT_EQ(with->SetProxyCredentials("agent", "s3cret"), 0);
  EXPECT_EQ(Send(with.get(), response), 0);
  EXPECT_EQ(response.body, "through");
  // The proxy adds Via, so this request did not go to the server directly. It is the first on
  // record, as the one without credentials was stopped at the proxy.
  EXPECT_FALSE(server.RequestsTo("/via").at(0).header("Via").empty());
  EXPECT_EQ(Count("s3cret"), 0);

  // An NTLM proxy gets the handshake, with the domain of a "DOMAIN\\user" account.
  testbed::ChallengeProxy ntlm(
      {.scheme = testbed::ProxyScheme::kNtlm, .user = "jdoe", .domain = "CORP"});
  ntlm.Start();
  setenv("http_proxy", ntlm.url().c_str(), 1);
  auto domain = HttpRestConnectorForGet(server.url("/via"), {}, {}, "", false);
  domain->SetProxyCredentials("CORP\\jdoe", "pw");
  EXPECT_EQ(Send(domain.get(), response), 0);
  EXPECT_EQ(response.body, "through");
  // Without this flag the checks in the loop could pass by never running.
  bool sawType3 = false;
  for (const testbed::ProxyRequest& seen : ntlm.Requests()) {
    if (seen.ntlm_type == 3 && seen.ntlm) {
      sawType3 = true;
      EXPECT_EQ(seen.ntlm->domain, "CORP");
      EXPECT_EQ(seen.ntlm->user, "jdoe");
    }
  }
  EXPECT_TRUE(sawType3);
  unsetenv("http_proxy");
}

TEST(HttpRequestRecordTest, FactoriesAndLookups) {
  EXPECT_EQ(HttpRestConnectorForPost("", {}, {}, "x"), nullptr);
  EXPECT_EQ(HttpRestConnectorForGet("", {}, {}, "", false), nullptr);
  EXPECT_EQ(HttpRestConnectorForDelete("", {}, {}), nullptr);

  auto post = HttpRestConnectorForPost("http://127.0.0.1/", {{"A", "1"}}, {{"q", "2"}}, "body");
  EXPECT_STREQ(post->GetName(), "HttpRestConnectorForPost");
  EXPECT_EQ(post->GetData().GetMethod(), "POST");
  EXPECT_EQ(post->GetData().GetBody(), "body");
  // The record's default; SendHttpRequestSync replaces it with its own argument.
  EXPECT_EQ(post->GetData().GetTimeout(), 60);
  auto get = HttpRestConnectorForGet("http://127.0.0.1/", {}, {}, "", true);
  EXPECT_STREQ(get->GetName(), "HttpRestConnectorForGet");
  EXPECT_EQ(get->GetData().GetMethod(), "GET");
  EXPECT_TRUE(get->GetData().GetKeepRawBody());
  auto remove = HttpRestConnectorForDelete("http://127.0.0.1/", {}, {});
  EXPECT_STREQ(remove->GetName(), "HttpRestConnectorForDelete");
  EXPECT_EQ(remove->GetData().GetMethod(), "DELETE");
  EXPECT_EQ(HttpRestRequestData().GetMethod(), "UNKNOWN");

  EXPECT_EQ(post->SetProxyCredentials("", "password"), 1);
  // Refusing the empty user name stores neither part, so the password is still empty.
  EXPECT_EQ(post->GetData().GetProxyPassword(), "");
  EXPECT_EQ(post->SetProxyCredentials("user", ""), 0);
  EXPECT_EQ(post->GetData().GetProxyUserName(), "user");

  // The lower-case pair comes first but differs in case, and "b" comes before "c", so "b" is the
  // answer.
  const StringPairList headers{
      {"cache-control", "a"}, {"Cache-Control", "b"}, {"Cache-Control", "c"}};
  std::string value = "kept";
  EXPECT_TRUE(FindHeaderValue(headers, "Cache-Control", value));
  EXPECT_EQ(value, "b");
  value = "kept";
  EXPECT_FALSE(FindHeaderValue(headers, "Cache-control", value));
  EXPECT_EQ(value, "kept");
  EXPECT_EQ(StandardHeaderName("www-authenticate"), "WWW-Authenticate");
  EXPECT_EQ(StandardHeaderName("etag"), "ETag");
  EXPECT_EQ(StandardHeaderName("x-request-id"), "x-request-id");

  HttpRestResponseData fresh;
  EXPECT_EQ(fresh.status, 16);
  EXPECT_EQ(fresh.responseCode, -1);
  HttpRestResponseData copy;
  // The time-out is taken by reference and needs an object; the temporary lives until the call has
  // returned. A null request is answered before the time-out is read.
  EXPECT_EQ(HttpRequest::SendHttpRequestSync(nullptr, copy, *std::make_unique<int32_t>(60), 0), 5);
}

}  // namespace
}  // namespace talvo::kvl::internal
