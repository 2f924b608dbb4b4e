/*
 * Checks HttpStream and ConnectionPool against local test servers, raw peers and proxies,
 * comparing what the stream reports with what the other side recorded. Whole exchanges go through
 * Fetch, which copies the stream's outcome into a Fetched; tests of waiting, partial reads,
 * sending and cancelling call the stream directly. A server has to be started before its URL is
 * used, because its port is not known earlier. The proxy environment, the extra certificate
 * authority and the cookie store belong to the whole process, so the fixtures and tests set or
 * clear them around the exchanges that depend on them.
 */
#include "platform/net/http_stream.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "platform/net/cookie_store.h"
#include "platform/net/tls_settings.h"
#include "platform/net/trust_store.h"
#include "platform/unique_fd.h"
#include "testbed/proxy/challenge_proxy.h"
#include "testbed/proxy/tinyproxy.h"
#include "testbed/server/generated_body.h"
#include "testbed/server/test_certificates.h"
#include "testbed/server/test_server.h"
#include "testbed/support/net_test_support.h"
#include "testbed/support/test_support.h"

namespace platform::net {
namespace {

using namespace std::chrono_literals;
using Kind = HttpStream::ReadResult::Kind;

// A copy of what the stream had to say at its end, so that a test can look at it after the stream
// and its connection are gone. After a failure `body` still holds the bytes handed out before it.
struct Fetched {
  HttpStream::State state = HttpStream::State::kIdle;
  long status = 0;
  HeaderList headers;
  std::string body;
  TransportError error;
  bool viaProxy = false;
};

// The whole exchange, read in small steps.
Fetched Fetch(const Request& request, Timing::Nominal wait = 10s,
              std::shared_ptr<ConnectionPool> pool = nullptr) {
  // Without a pool the pointer is null and the exchange gets a connection of its own; with one,
  // the stream's destruction at the end of this function frees the pool for the next exchange.
  HttpStream stream(std::move(pool));
  Fetched out;
  // When Open refuses the request the loop is skipped, and the copies below still report kFailed
  // and the reason.
  if (stream.Open(request)) {
    char buffer[4096];
    for (;;) {
      HttpStream::ReadResult read = stream.Read(buffer, sizeof buffer, wait);
      // The bytes are taken before the kind is looked at, because the read that reports kEnd may
      // also carry the last of the body: a short text arrives whole with kEnd on the first read.
      out.body.append(buffer, read.bytes);
      // kNothingYet leaves the loop too, so a server silent for longer than `wait` gives a Fetched
      // whose state is neither kEnded nor kFailed. Tests therefore check the state or the status,
      // not just the body.
      if (read.kind != Kind::kData)
        break;
    }
  }
  out.state = stream.state();
  out.status = stream.status();
  out.headers = stream.headers();
  out.error = stream.error();
  out.viaProxy = stream.viaProxy();
  return out;
}

using testsupport::HeaderNames;

// Gives a test a server that is not yet started: the test adds its routes, starts it, and then
// builds its requests.
class HttpStreamTest : public ::testing::Test {
 protected:
  // A request without a proxy setting takes the environment's, so a proxy configured on the
  // machine running the tests would otherwise sit between the stream and the local server.
  // Fixtures that override this must call it.
  void SetUp() override { testsupport::ClearProxyEnvironment(); }

  // Call it after the server has started, since the URL includes the port. The proxy stays unset,
  // which leaves that choice to the environment.
  Request Get(const std::string& path) {
    Request request;
    request.url = server.url(path);
    return request;
  }

  testbed::TestServer server;
};

TEST_F(HttpStreamTest, SendsOnlyTheCallersHeadersAndTheBody) {
  server.AddRoute("/plain", {.body = testbed::Body::Text("hello")});
  server.AddRoute("POST", "/post", {.body = testbed::Body::Text("ok")});
  server.Start();

  Request get = Get("/plain");
  get.headers = {{"User-Agent", "Tester"}, {"X-One", "1"}};
  Fetched got = Fetch(get);
  ASSERT_EQ(got.state, HttpStream::State::kEnded) << got.error.text;
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "hello");

  Request post;
  post.method = "POST";
  post.url = server.url("/post");
  post.body = std::string(2 << 20, 'b');  // large enough for libcurl to want "Expect"
  post.headers = {{"Content-Type", "application/json"}};
  // Fetch returns after the exchange is over, so the requests are recorded in the order of these
  // calls and can be checked by index below.
  ASSERT_EQ(Fetch(post).status, 200);

  // The copy keeps the method and URL. With the caller's Content-Type cleared, a form type added
  // by the library would show up in the recorded names; `sendBody` is what makes the empty body go
  // out as "Content-Length: 0".
  Request empty = post;
  empty.body.clear();
  empty.sendBody = true;
  empty.headers.clear();
  ASSERT_EQ(Fetch(empty).status, 200);

  auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // Comparing the whole set of names, not looking for single ones, makes an unexpected extra
  // header such as Accept or Expect fail the test.
  EXPECT_EQ(HeaderNames(requests[0]), (std::set<std::string>{"host", "user-agent", "x-one"}));
  EXPECT_EQ(requests[0].header("User-Agent"), "Tester");
  EXPECT_EQ(HeaderNames(requests[1]),
            (std::set<std::string>{"host", "content-type", "content-length"}));
  EXPECT_EQ(requests[1].body, post.body);
  EXPECT_EQ(HeaderNames(requests[2]), (std::set<std::string>{"host", "content-length"}));
  EXPECT_EQ(requests[2].header("Content-Length"), "0");
}

TEST_F(HttpStreamTest, EmptyValuesSuppressUnlessAskedToGoOutEmpty) {
  // Raw peers: the test server's HTTP library drops header lines without a value on reading.
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  // Makes one POST to a fresh peer and returns the request as it was on the wire. The canned
  // answer declares a length of 0, so the exchange can end without waiting for the peer to close.
  auto sent = [&ok](bool sendEmpty, HeaderList headers) {
    testsupport::RawPeer peer(ok);
    Request post;
    post.method = "POST";
    post.url = peer.url("/post");
    post.body = "{}";
    post.headers = std::move(headers);
    post.sendEmptyHeaders = sendEmpty;
    EXPECT_EQ(Fetch(post).status, 200);
    return peer.request();
  };
  const HeaderList listed = {{"Content-Type", "application/json"}, {"x-user-token", ""}};
  const std::string suppressed = sent(false, listed);
  EXPECT_EQ(suppressed.find("x-user-token"), std::string::npos) << suppressed;
  EXPECT_NE(suppressed.find("\r\nContent-Type: application/json\r\n"), std::string::npos);

  const std::string empty = sent(true, listed);
  // The line breaks on both sides pin the exact form: nothing, not even a space, may follow the
  // colon.
  EXPECT_NE(empty.find("\r\nx-user-token:\r\n"), std::string::npos) << empty;
  EXPECT_NE(empty.find("\r\nContent-Type: application/json\r\n"), std::string::npos);
  // libcurl's own defaults stay off either way.
  EXPECT_EQ(empty.find("Accept"), std::string::npos) << empty;
  EXPECT_EQ(empty.find("Expect"), std::string::npos) << empty;

  // A listed empty Content-Type goes out empty instead of libcurl's form type.
  const std::string emptyType = sent(true, {{"Content-Type", ""}});
  EXPECT_NE(emptyType.find("\r\nContent-Type:\r\n"), std::string::npos) << emptyType;
  // libcurl gives a POST body the type application/x-www-form-urlencoded by default; its tail is
  // enough to notice it.
  EXPECT_EQ(emptyType.find("urlencoded"), std::string::npos) << emptyType;
}

TEST_F(HttpStreamTest, BodiesPassUndecodedUnlessAsked) {
  std::string text(5000, 'z');
  server.AddRoute("/gz", {.body = testbed::Body::Text(text), .gzip = true});
  server.Start();

  Request raw = Get("/gz");
  // The caller asks for gzip in its own header while `decodeBody` stays false, so the compressed
  // bytes must come through untouched.
  raw.headers = {{"Accept-Encoding", "gzip"}};
  Fetched undecoded = Fetch(raw);
  ASSERT_EQ(undecoded.status, 200);
  // Must stop the test here if the body is too short, because the next two lines index its first
  // two bytes.
  ASSERT_GE(undecoded.body.size(), 2u);
  // A gzip stream starts with the bytes 1f 8b. Together with a length below the 5000 letters of
  // the text, they show that the body is still compressed.
  EXPECT_EQ(static_cast<unsigned char>(undecoded.body[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(undecoded.body[1]), 0x8b);
  EXPECT_LT(undecoded.body.size(), text.size());

  Request decoded = Get("/gz");
  // No Accept-Encoding is listed this time: the flag both asks for the encoding and undoes it.
  decoded.decodeBody = true;
  EXPECT_EQ(Fetch(decoded).body, text);
}

TEST_F(HttpStreamTest, RedirectsFollowedOnlyWhenAsked) {
  server.AddRoute("/target", {.body = testbed::Body::Text("arrived")});
  server.AddRedirect("/moved", "/target");
  server.AddRedirect("/loop-a", "/loop-b");
  server.AddRedirect("/loop-b", "/loop-a");
  server.Start();

  Fetched notFollowed = Fetch(Get("/moved"));
  // A redirect that is not followed is a complete answer, so it ends the stream normally with its
  // own status and headers.
  EXPECT_EQ(notFollowed.state, HttpStream::State::kEnded);
  EXPECT_EQ(notFollowed.status, 302);
  auto location = std::find_if(notFollowed.headers.begin(), notFollowed.headers.end(),
                               [](const auto& h) { return h.first == "Location"; });
  ASSERT_NE(location, notFollowed.headers.end());
  // Has to be checked before the following request below, which does reach the target.
  EXPECT_EQ(server.RequestsTo("/target").size(), 0u);

  Request follow = Get("/moved");
  follow.followRedirects = true;
  Fetched followed = Fetch(follow);
  EXPECT_EQ(followed.status, 200);
  EXPECT_EQ(followed.body, "arrived");

  // The two routes point at each other, so the exchange can end only through the limit on
  // redirects, and it must then be a failure and not a last 302.
  Request loop = Get("/loop-a");
  loop.followRedirects = true;
  Fetched looped = Fetch(loop);
  EXPECT_EQ(looped.state, HttpStream::State::kFailed);
  EXPECT_EQ(looped.error.stream.domain, kStreamDomainHTTP);
  EXPECT_EQ(looped.error.stream.code, kHttpRedirectionLoop);
}

TEST_F(HttpStreamTest, HttpsNeverFollowsARedirectToPlainHttp) {
  server.AddRoute("/target", {.body = testbed::Body::Text("in the clear")});
  server.Start();
  testbed::TestServer tls({.tls = true});
  tls.AddRoute("/target", {.body = testbed::Body::Text("protected")});
  tls.Start();  // its address (with the port) exists from here on
  // Added after the start because the targets are absolute URLs: one needs the plain server's
  // port, the other this server's own.
  tls.AddRedirect("/down", server.url("/target"));
  tls.AddRedirect("/along", tls.url("/target"));
  // Without this authority the exchange would already fail on the certificate, and the redirect
  // would never be seen.
  TlsSettings::SetExtraCaFile(testbed::CaFile());

  Request down;
  down.url = tls.url("/down");
  down.followRedirects = true;
  Fetched downgraded = Fetch(down);
  EXPECT_EQ(downgraded.state, HttpStream::State::kFailed);
  EXPECT_EQ(downgraded.error.stream.domain, kStreamDomainHTTP);
  EXPECT_EQ(downgraded.error.stream.code, kHttpBadUrl);
  // Neither the plain server's text nor anything else may reach the caller as if it were the
  // answer.
  EXPECT_EQ(downgraded.body, "");
  EXPECT_EQ(server.RequestsTo("/target").size(), 0u);  // nothing went out in the clear

  // The counterpart: the same flag with a target that stays on https is followed, so the refusal
  // above is due to the change of scheme.
  Request along = down;
  along.url = tls.url("/along");
  EXPECT_EQ(Fetch(along).body, "protected");
  // The setting holds for the whole process, so it is emptied again for the tests that follow.
  TlsSettings::SetExtraCaFile("");
}

TEST_F(HttpStreamTest, ABodyBeyondTheRequestsLimitFailsTheExchange) {
  // 16 MiB of zeros travel as a few KiB of gzip; the limit counts decoded bytes.
  server.AddRoute("/bomb",
                  {.body = testbed::Body::Text(std::string(16 << 20, '\0')), .gzip = true});
  server.AddRoute("/small", {.body = testbed::Body::Text(std::string(1000, 's'))});
  server.Start();
  Request bomb = Get("/bomb");
  // Decoding is what makes the body pass the limit: 16777216 bytes decoded against 1048576
  // allowed, whereas the compressed form would fit easily.
  bomb.decodeBody = true;
  bomb.maxBodyBytes = 1 << 20;
  Fetched refused = Fetch(bomb);
  EXPECT_EQ(refused.state, HttpStream::State::kFailed);
  EXPECT_EQ(refused.error.url.code, kUrlDataLengthExceedsMaximum);
  // Bytes taken before the limit was reached may have been handed out, so the body need not be
  // empty; it just must not exceed the limit.
  EXPECT_LE(refused.body.size(), 1u << 20);

  Request small = Get("/small");
  small.maxBodyBytes = 1000;  // exactly the limit is fine
  EXPECT_EQ(Fetch(small).body.size(), 1000u);
}

TEST_F(HttpStreamTest, ReadStepFillsCapacityFromWhatHasArrived) {
  const uint64_t size = 1 << 20;
  server.AddRoute("/big", {.body = testbed::Body::Generated(11, size)});
  server.Start();

  HttpStream stream;
  ASSERT_TRUE(stream.Open(Get("/big")));
  ASSERT_EQ(stream.WaitForResponse(10s), HttpStream::State::kOpen);
  EXPECT_EQ(stream.status(), 200);
  // The name is given in lower case on purpose: the lookup ignores case, whatever spelling the
  // server used.
  EXPECT_EQ(stream.header("content-length"), std::to_string(size));
  std::this_thread::sleep_for(200ms);  // let the socket fill

  // A step fills the buffer from what waits in the socket, far beyond one chunk, even when
  // it may not wait at all...
  std::string body(size, '\0');
  // The wait of 0 means the 300000 bytes must come from what the pause above let gather, which
  // takes many receives within one call.
  HttpStream::ReadResult first = stream.Read(body.data(), 300000, 0ms);
  EXPECT_EQ(first.kind, Kind::kData);
  EXPECT_EQ(first.bytes, 300000u);
  // ...and a small one takes exactly its capacity, the rest of a chunk waiting for later.
  HttpStream::ReadResult small = stream.Read(body.data() + first.bytes, 10, 5s);
  EXPECT_EQ(small.kind, Kind::kData);
  EXPECT_EQ(small.bytes, 10u);

  size_t total = first.bytes + small.bytes;
  HttpStream::ReadResult read;
  do {
    // The offset and the shrinking capacity keep the writes inside `body`. After the first two
    // reads, 300010 bytes are in and 748566 are left.
    read = stream.Read(body.data() + total, size - total, 5s);
    total += read.bytes;
  } while (read.kind == Kind::kData && total < size);
  // If the last byte came with kData, the end is still to be collected. A read with capacity 0
  // does that without room for more bytes.
  if (read.kind == Kind::kData)
    read = stream.Read(body.data() + total, 0, 5s);
  EXPECT_EQ(read.kind, Kind::kEnd);
  ASSERT_EQ(total, size);
  // The generated content can be recomputed, so bytes lost, doubled or swapped where a chunk was
  // split between reads would show here, even with the total right.
  EXPECT_EQ(body, testbed::GeneratedBytes(11, 0, size));
  EXPECT_EQ(stream.state(), HttpStream::State::kEnded);
}

TEST_F(HttpStreamTest, ReadThatTakesTheLastBytesEndsTheAnswer) {
  const size_t size = 300000;
  server.AddRoute("/file", {.body = testbed::Body::Generated(5, size)});
  server.Start();

  HttpStream stream;
  ASSERT_TRUE(stream.Open(Get("/file")));
  std::string body(size, '\0');
  size_t total = 0;
  HttpStream::ReadResult read;
  // Each read may take exactly what is left: the one that takes the last byte must also
  // tell that the answer ended, not leave that to one more read.
  do {
    read = stream.Read(body.data() + total, size - total, 5s);
    total += read.bytes;
  } while (read.kind == Kind::kData && total < size);
  // The loop also stops on the count alone, so this line is what fails if the last bytes came with
  // kData and the end was left for another read.
  EXPECT_EQ(read.kind, Kind::kEnd);
  EXPECT_EQ(total, size);
  EXPECT_EQ(body, testbed::GeneratedBytes(5, 0, size));
}

// A full read waits for its whole capacity, across the pieces a slow server sends, and at
// its wait's end hands over what has arrived by then.
TEST_F(HttpStreamTest, AFullReadWaitsForItsWholeCapacityWithinItsWait) {
  // 5000 bytes in pieces of 500, 20 ms apart, make ten pieces and take about 200 ms: too slow for
  // one receive, yet far inside the 10 s wait.
  testbed::Faults trickle;
  trickle.trickle_bytes = 500;
  trickle.trickle_interval = 20ms;
  testbed::Faults stall;
  // The server sends 100 of 1000 bytes and then holds back for 30 s, so a wait of 500 ms must end
  // with a partly filled buffer.
  stall.stall_after = 100;
  stall.stall = 30s;
  server.AddRoute("/trickle", {.body = testbed::Body::Generated(4, 5000), .faults = trickle});
  server.AddRoute("/stuck", {.body = testbed::Body::Generated(3, 1000), .faults = stall});
  server.Start();

  HttpStream trickling;
  ASSERT_TRUE(trickling.Open(Get("/trickle")));
  std::string body(5000, '\0');
  HttpStream::ReadResult read = trickling.ReadFull(body.data(), body.size(), 10s);
  // The capacity equals the length of the answer, so filling it also ends the answer, as with a
  // plain read.
  EXPECT_EQ(read.kind, Kind::kEnd);
  ASSERT_EQ(read.bytes, body.size());
  EXPECT_EQ(body, testbed::GeneratedBytes(4, 0, 5000));

  HttpStream stuck;
  ASSERT_TRUE(stuck.Open(Get("/stuck")));
  char buffer[1000];
  read = stuck.ReadFull(buffer, sizeof buffer, 500ms);
  // The wait ran out, but bytes did arrive: the result is kData with the short count, not
  // kNothingYet. A caller of ReadFull must look at `bytes` and not assume a full buffer.
  EXPECT_EQ(read.kind, Kind::kData);
  EXPECT_EQ(read.bytes, 100u);
  EXPECT_EQ(std::string(buffer, read.bytes), testbed::GeneratedBytes(3, 0, 100));
  server.Stop();
}

TEST_F(HttpStreamTest, SendPutsTheRequestOutBeforeAnyRead) {
  server.AddRoute("/sent", {.body = testbed::Body::Text("a")});
  server.AddRoute("/idle", {.body = testbed::Body::Text("b")});
  server.Start();

  // Nothing happens in the background: a stream only opened has sent nothing...
  HttpStream idle;
  ASSERT_TRUE(idle.Open(Get("/idle")));
  HttpStream sent;
  ASSERT_TRUE(sent.Open(Get("/sent")));
  // Send may return before or after the answer has begun, so several states are right here and the
  // test rules out just the failure.
  EXPECT_NE(sent.Send(5s), HttpStream::State::kFailed);
  // ...while after Send the server has the request without another call on the stream.
  EXPECT_TRUE(server.WaitForRequests(1, 5s));
  // Both streams were opened, so one request for /sent and none for /idle shows that Send made the
  // difference and Open did not.
  EXPECT_EQ(server.RequestsTo("/sent").size(), 1u);
  EXPECT_TRUE(server.RequestsTo("/idle").empty());

  char buffer[8];
  HttpStream::ReadResult read = sent.Read(buffer, sizeof buffer, 5s);
  EXPECT_EQ(read.kind, Kind::kEnd);
  EXPECT_EQ(std::string(buffer, read.bytes), "a");
}

TEST_F(HttpStreamTest, WaitsEndWithoutDataWhenTheServerStalls) {
  testbed::Faults stallHeaders;
  stallHeaders.delay_headers = 30s;
  testbed::Faults stallBody;
  stallBody.stall_after = 100;
  stallBody.stall = 30s;
  server.AddRoute("/silent", {.body = testbed::Body::Text("late"), .faults = stallHeaders});
  server.AddRoute("/stuck", {.body = testbed::Body::Generated(3, 1000), .faults = stallBody});
  server.Start();

  HttpStream silent;
  ASSERT_TRUE(silent.Open(Get("/silent")));
  // A wait that runs out is not a failure: the stream stays kOpening and can be waited on again,
  // as the next line does with a wait of 0.
  EXPECT_EQ(silent.WaitForResponse(300ms), HttpStream::State::kOpening);
  EXPECT_EQ(silent.WaitForResponse(0ms), HttpStream::State::kOpening);

  HttpStream stuck;
  ASSERT_TRUE(stuck.Open(Get("/stuck")));
  ASSERT_EQ(stuck.WaitForResponse(10s), HttpStream::State::kOpen);
  char buffer[1000];
  size_t got = 0;
  HttpStream::ReadResult read;
  // Adds up the reads that brought data, since the 100 bytes may come in more than one. The read
  // that finds nothing for 300 ms ends the loop and leaves its kind in `read`.
  while ((read = stuck.Read(buffer + got, sizeof buffer - got, 300ms)).kind == Kind::kData)
    got += read.bytes;
  EXPECT_EQ(got, 100u);
  EXPECT_EQ(read.kind, Kind::kNothingYet);
  // The stall leaves the exchange alive; later reads could still get the remaining 900 bytes.
  EXPECT_EQ(stuck.state(), HttpStream::State::kOpen);
  server.Stop();
}

TEST_F(HttpStreamTest, CancelFromAnotherThreadEndsAWaitAtOnce) {
  testbed::Faults stall;
  stall.delay_headers = 60s;
  server.AddRoute("/stall", {.body = testbed::Body::Text("never"), .faults = stall});
  server.Start();

  HttpStream stream;
  ASSERT_TRUE(stream.Open(Get("/stall")));
  // The pause gives this thread time to be inside Read, so that the cancel has to wake a wait in
  // progress and not merely be noticed at its start.
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stream.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  char buffer[16];
  HttpStream::ReadResult read = stream.Read(buffer, sizeof buffer, 30s);
  auto took = std::chrono::steady_clock::now() - start;
  // Joined before the checks, so no later step can leave the test while the other thread still
  // uses the stream.
  canceller.join();
  EXPECT_EQ(read.kind, Kind::kCancelled);
  // Of this second about 200 ms are the canceller's pause. The bound lies far below the 30 s wait
  // and the 60 s stall, so neither of them can have ended the read.
  EXPECT_LT(took, 1s);
  EXPECT_EQ(stream.state(), HttpStream::State::kCancelled);
  EXPECT_EQ(stream.error().url.code, kUrlCancelled);
  // Cancelling is final: later reads and waits report it at once and do not use their 10 s.
  EXPECT_EQ(stream.Read(buffer, sizeof buffer, 10s).kind, Kind::kCancelled);
  EXPECT_EQ(stream.WaitForResponse(10s), HttpStream::State::kCancelled);
  server.Stop();
}

TEST_F(HttpStreamTest, TransportFailuresCarryTheirClass) {
  testbed::Faults drop;
  // The connection breaks after 500 of 10000 bytes, so the answer has a status and a partial body
  // before it fails.
  drop.drop_after = 500;
  server.AddRoute("/drop", {.body = testbed::Body::Generated(5, 10000), .faults = drop});
  server.Start();

  // The bytes before the break are handed out; then the failure.
  Fetched dropped = Fetch(Get("/drop"));
  EXPECT_EQ(dropped.state, HttpStream::State::kFailed);
  EXPECT_EQ(dropped.body, testbed::GeneratedBytes(5, 0, 500));
  EXPECT_EQ(dropped.error.stream.domain, kStreamDomainHTTP);
  EXPECT_EQ(dropped.error.stream.code, kHttpConnectionLost);

  // A port nobody listens on.
  UniqueFd probe(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  // The address was bound with port 0, which lets the kernel choose; this reads the choice back
  // for the URL.
  getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length);
  Request refused;
  refused.url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  Fetched nobody = Fetch(refused);
  EXPECT_EQ(nobody.state, HttpStream::State::kFailed);
  EXPECT_EQ(nobody.error.stream.domain, kStreamDomainPosix);
  EXPECT_EQ(nobody.error.stream.code, 61);
  EXPECT_EQ(nobody.error.url.code, kUrlCannotConnectToHost);
}

TEST_F(HttpStreamTest, AnAnswerWithoutStatusLineIsAProtocolFailure) {
  // The connection itself succeeds and bytes arrive, so the failure must be classed as one of
  // HTTP, not of the socket.
  testsupport::RawPeer peer("this is not HTTP\r\n\r\n");
  Request request;
  request.url = peer.url();
  Fetched got = Fetch(request);
  EXPECT_EQ(got.state, HttpStream::State::kFailed);
  EXPECT_EQ(got.error.stream.domain, kStreamDomainHTTP);
  EXPECT_EQ(got.error.stream.code, kHttpParseFailure);
}

// What a connection trusts follows the extra authority setting as it stands when the stream
// opens, for a server and for an HTTPS proxy alike: a changed setting, or another file put at
// the same path, is what the next connection trusts, never the one before. A file that cannot be
// read fails the exchange, and the next one reads it again.
TEST_F(HttpStreamTest, CertificatesAreVerified) {
  testbed::TestServer tls({.tls = true});
  tls.AddRoute("*", {.body = testbed::Body::Text("secret")});
  tls.Start();
  // Issued by the same authority as the other server's certificate, so with that authority set the
  // date is the one thing left to refuse.
  testbed::TestServer expired({.tls = true, .expired_certificate = true});
  expired.AddRoute("*", {.body = testbed::Body::Text("secret")});
  expired.Start();
  server.Start();  // the target behind an HTTPS proxy (the proxy answers in its place)
  testsupport::TempDir dir;
  const std::string replaced = dir / "replaced.pem";
  // Writes the new file beside the old one and renames it into place. The path thus changes from
  // one whole file to another, and the file behind it is a new one even though its name is the
  // same.
  auto put = [&](const std::string& from) {
    std::filesystem::copy_file(from, dir / "next.pem",
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(dir / "next.pem", replaced);
  };
  const std::string ca = testbed::CaFile();
  const std::string other = testbed::Certificates().other_ca_file;

  struct Case {
    const char* what;
    std::string putFirst;  // a file copied to `replaced` before the exchange (a new inode)
    std::string extraCa;
    std::string target;
    std::string proxy;  // an HTTPS proxy, or direct
    long status;        // 200, or 0 for a failed exchange with the error below
    int curlCode;
    int32_t stream;
    int32_t urlCode;
  };
  const int kVerify = CURLE_PEER_FAILED_VERIFICATION;
  // The order of the rows matters. They run in one process, so each could be misled by a store
  // kept from the row before: the right authority comes back after a wrong one, and the missing
  // file must come before the first row that puts a file there.
  const Case cases[] = {
      {"no extra authority", "", "", tls.url("/s"), "", 0, kVerify, kSslUnknownRoot,
       kUrlCertificateUnknownRoot},
      {"the server's authority", "", ca, tls.url("/s"), "", 200, CURLE_OK, 0, 0},
      {"an expired certificate", "", ca, expired.url("/s"), "", 0, kVerify, kSslCertificateExpired,
       kUrlCertificateBadDate},
      {"the proxy's authority", "", ca, server.url("/s"), tls.url(""), 200, CURLE_OK, 0, 0},
      {"an expired proxy", "", ca, server.url("/s"), expired.url(""), 0, kVerify,
       kSslCertificateExpired, kUrlCertificateBadDate},
      {"another authority", "", other, tls.url("/s"), "", 0, kVerify, kSslUnknownRoot,
       kUrlCertificateUnknownRoot},
      {"another authority, proxy", "", other, server.url("/s"), tls.url(""), 0, kVerify,
       kSslUnknownRoot, kUrlCertificateUnknownRoot},
      {"no extra authority, proxy", "", "", server.url("/s"), tls.url(""), 0, kVerify,
       kSslUnknownRoot, kUrlCertificateUnknownRoot},
      {"the server's authority again", "", ca, tls.url("/s"), "", 200, CURLE_OK, 0, 0},
      {"a missing file", "", replaced, tls.url("/s"), "", 0, CURLE_SSL_CACERT_BADFILE,
       kSslCertificateInvalid, kUrlSecureConnectionFailed},
      {"the file, once there", ca, replaced, tls.url("/s"), "", 200, CURLE_OK, 0, 0},
      {"another file at that path", other, replaced, tls.url("/s"), "", 0, kVerify, kSslUnknownRoot,
       kUrlCertificateUnknownRoot},
      {"the first file back", ca, replaced, server.url("/s"), tls.url(""), 200, CURLE_OK, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A row without `putFirst` leaves the path as it is, so in the first rows nothing exists
    // there.
    if (!c.putFirst.empty())
      put(c.putFirst);
    // Must precede Fetch, because the setting is read when the stream opens.
    TlsSettings::SetExtraCaFile(c.extraCa);
    Request request;
    request.url = c.target;
    // The proxied rows have a plain http target, so the HTTP proxy entry is enough and the
    // certificate being checked is the proxy's own.
    if (!c.proxy.empty())
      request.proxy = ProxySettings{.httpProxy = c.proxy};
    Fetched got = Fetch(request);
    // Holds for failed rows too: a handshake refused at the proxy still counts as having gone
    // through one.
    EXPECT_EQ(got.viaProxy, !c.proxy.empty());
    if (c.status != 0) {
      EXPECT_EQ(got.status, c.status) << got.error.text;
      // In the proxied rows the text comes from the TLS server standing in as the proxy; the plain
      // target has no route for this path.
      EXPECT_EQ(got.body, "secret");
      continue;
    }
    EXPECT_EQ(got.state, HttpStream::State::kFailed);
    // The library's code and the two mapped errors are checked separately, so that an expired
    // certificate, an unknown authority and an unreadable file remain distinguishable to the
    // caller.
    EXPECT_EQ(got.error.curlCode, c.curlCode) << got.error.text;
    EXPECT_EQ(got.error.stream.domain, kStreamDomainSSL);
    EXPECT_EQ(got.error.stream.code, c.stream);
    EXPECT_EQ(got.error.url.code, c.urlCode);
  }
  TlsSettings::SetExtraCaFile("");
}

// Connections share the process's trust store: exchanges from several threads at once, each on
// a connection of its own, read the system's authorities once between them, not once each.
TEST_F(HttpStreamTest, ConnectionsShareOneTrustStore) {
  testbed::TestServer tls({.tls = true});
  tls.AddRoute("/s", {.body = testbed::Body::Text("secret")});
  tls.Start();
  TlsSettings::SetExtraCaFile(testbed::CaFile());
  Request request;
  request.url = tls.url("/s");
  // Taken after the authority was set, so the one store this setting may require is counted in the
  // difference below.
  const uint64_t before = TrustStoresBuilt();

  constexpr int kThreads = 4;
  constexpr int kEach = 8;
  // Atomic because the four threads add to it at the same time; it is compared after they are
  // joined.
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        Fetched got = Fetch(request);
        if (got.status == 200 && got.body == "secret")
          ++answered;
        else
          ADD_FAILURE() << got.error.text;
      }
    });
  for (std::thread& thread : threads)
    thread.join();
  EXPECT_EQ(answered.load(), kThreads * kEach);
  std::set<int> ports;
  for (const testbed::RecordedRequest& seen : tls.Requests())
    ports.insert(seen.remote_port);
  // 4 threads with 8 exchanges make 32 different client ports. This shows that no connection was
  // reused, so the low count of stores below is due to sharing the store and not the connection.
  EXPECT_EQ(ports.size(), static_cast<size_t>(kThreads * kEach));
  // At most one, not exactly one: a matching store may already have been built before the count
  // began.
  EXPECT_LE(TrustStoresBuilt() - before, 1u);
  TlsSettings::SetExtraCaFile("");
}

// A pool keeps one TLS connection for a chain of exchanges (one handshake); an exchange that
// ends early or fails leaves nothing behind, and the next one makes a new connection.
TEST_F(HttpStreamTest, ExchangesOfOnePoolShareTheirConnection) {
  testbed::TestServer tls({.tls = true});
  tls.AddRoute("/small", {.body = testbed::Body::Generated(5, 3000)});
  tls.AddRoute("/big", {.body = testbed::Body::Generated(6, 8 << 20)});
  tls.AddRoute("/dropped",
               {.body = testbed::Body::Generated(7, 100000), .faults = {.drop_after = 50000}});
  tls.Start();
  TlsSettings::SetExtraCaFile(testbed::CaFile());
  Request small;
  small.url = tls.url("/small");
  const std::string smallBody = testbed::GeneratedBytes(5, 0, 3000);
  // The client's port identifies the connection: the same port on two requests in a row means it
  // was reused. At least one request must have been recorded before this is called.
  auto lastPort = [&] { return tls.Requests().back().remote_port; };

  // Without a pool every exchange connects anew.
  std::set<int> ports;
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Fetch(small).body, smallBody);
    ports.insert(lastPort());
  }
  EXPECT_EQ(ports.size(), 3u);

  auto pool = std::make_shared<ConnectionPool>();
  ports.clear();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Fetch(small, 10s, pool).body, smallBody);
    ports.insert(lastPort());
  }
  // Three exchanges but one port, against three ports without the pool above.
  EXPECT_EQ(ports.size(), 1u);
  const int first = lastPort();

  // Left after its first bytes: that connection is closed, not handed to the next exchange.
  {
    // The inner scope destroys the stream with most of its 8 MiB unread. That must happen before
    // the next Fetch, as a pool allows one open stream at a time.
    HttpStream stream(pool);
    Request big = small;
    big.url = tls.url("/big");
    ASSERT_TRUE(stream.Open(big));
    char buffer[4096];
    ASSERT_EQ(stream.Read(buffer, sizeof buffer, 10s).kind, Kind::kData);
    // The large request itself still used the pooled connection, so the new port seen next comes
    // from leaving this one early.
    EXPECT_EQ(lastPort(), first);
  }
  EXPECT_EQ(Fetch(small, 10s, pool).body, smallBody);
  const int second = lastPort();
  EXPECT_NE(second, first);

  // A connection the server dropped half way fails its exchange; the next one connects anew.
  Request dropped = small;
  dropped.url = tls.url("/dropped");
  EXPECT_EQ(Fetch(dropped, 10s, pool).state, HttpStream::State::kFailed);
  // The failing request went out on the connection left by the one before. The following exchange
  // must then show another port, or the broken connection would have stayed in the pool.
  EXPECT_EQ(lastPort(), second);
  EXPECT_EQ(Fetch(small, 10s, pool).body, smallBody);
  EXPECT_NE(lastPort(), second);
  TlsSettings::SetExtraCaFile("");
}

TEST_F(HttpStreamTest, CookiesTravelThroughTheSharedStore) {
  server.AddRoute("/set", {.headers = {{"Set-Cookie", "session=abc; Path=/"}},
                           .body = testbed::Body::Text("set")});
  server.AddCookieEcho("/echo");
  server.Start();
  // The store outlives single tests, and the count of one cookie below is right only if it starts
  // empty.
  CookieStore::Clear();

  Request set = Get("/set");
  set.useCookies = true;
  ASSERT_EQ(Fetch(set).status, 200);
  ASSERT_EQ(CookieStore::List().size(), 1u);

  Request echo = Get("/echo");
  echo.useCookies = true;
  std::string sent;
  // The cookie was received on the main thread, so sending it from here shows that the store
  // belongs to neither a thread nor a stream. `sent` is read after the join.
  std::thread other([&] { sent = Fetch(echo).body; });  // another thread, another transfer
  other.join();
  EXPECT_EQ(sent, "session=abc");

  Request without = Get("/echo");
  // The cookie is still in the store at this point; leaving `useCookies` off is what keeps it from
  // being sent.
  EXPECT_EQ(Fetch(without).body, "");

  CookieStore::Clear();
  EXPECT_TRUE(CookieStore::List().empty());
  EXPECT_EQ(Fetch(echo).body, "");
}

// Starts a plain and a TLS server with different texts for the same path, so the body tells which
// of them answered through the proxy.
class HttpStreamProxyTest : public HttpStreamTest {
 protected:
  void SetUp() override {
    // Clears the proxy environment first; the tests here then set just the variables or the
    // request settings they mean to try.
    HttpStreamTest::SetUp();
    server.AddRoute("/via", {.body = testbed::Body::Text("through")});
    server.Start();
    tls.AddRoute("/via", {.body = testbed::Body::Text("tunnelled")});
    tls.Start();
    TlsSettings::SetExtraCaFile(testbed::CaFile());
  }

  testsupport::TempDir dir;
  testbed::TestServer tls{{.tls = true}};
};

TEST_F(HttpStreamProxyTest, BasicProxyAnswers407UntilGivenCredentials) {
  testbed::Tinyproxy proxy(dir.path(), "agent", "s3cret");
  proxy.Start();
  // Both entries name the same proxy, so the plain URL is forwarded and the https one goes through
  // a CONNECT tunnel.
  ProxySettings settings{.httpProxy = proxy.url(), .httpsProxy = proxy.url()};

  for (const std::string& url : {server.url("/via"), tls.url("/via")}) {
    SCOPED_TRACE(url);
    Request request;
    request.url = url;
    request.proxy = settings;
    Fetched refused = Fetch(request);
    EXPECT_TRUE(refused.viaProxy);
    // A refused tunnel must end like an ordinary answer, so that the caller can read the challenge
    // and try again with credentials.
    EXPECT_EQ(refused.state, HttpStream::State::kEnded) << refused.error.text;
    EXPECT_EQ(refused.status, 407);  // for a tunnel too: the proxy's answer to CONNECT
    auto challenge = std::find_if(refused.headers.begin(), refused.headers.end(),
                                  [](const auto& h) { return h.first == "Proxy-Authenticate"; });
    ASSERT_NE(challenge, refused.headers.end());
    // Finding the word at position 0 is a test for the prefix; the realm that may follow it does
    // not matter.
    EXPECT_EQ(challenge->second.rfind("Basic", 0), 0u);

    // An empty account is no account: the proxy asks for one again.
    request.proxyCredentials = Credentials{"", "", AuthScheme::kBasic};
    Fetched empty = Fetch(request);
    EXPECT_EQ(empty.state, HttpStream::State::kEnded) << empty.error.text;
    EXPECT_EQ(empty.status, 407);

    request.proxyCredentials = Credentials{"agent", "s3cret", AuthScheme::kBasic};
    Fetched passed = Fetch(request);
    EXPECT_EQ(passed.status, 200) << passed.error.text;
    EXPECT_EQ(passed.body, url == tls.url("/via") ? "tunnelled" : "through");
  }
}

TEST_F(HttpStreamProxyTest, EnvironmentChoosesTheProxyWhenTheStreamOpens) {
  testbed::Tinyproxy proxy(dir.path());
  proxy.Start();
  // The request carries no proxy setting of its own, so this variable, set before the stream
  // opens, decides.
  setenv("http_proxy", proxy.url().c_str(), 1);
  Fetched proxied = Fetch(Get("/via"));
  EXPECT_TRUE(proxied.viaProxy);
  EXPECT_EQ(proxied.status, 200);
  // A forwarding proxy adds Via to the request, so the server's own record confirms what the
  // stream claims.
  EXPECT_FALSE(server.Requests().back().header("Via").empty());

  // `http_proxy` stays set, so the exception for the local host is the only reason for the second
  // exchange to go direct.
  setenv("no_proxy", "localhost,127.0.0.1", 1);
  Fetched direct = Fetch(Get("/via"));
  EXPECT_FALSE(direct.viaProxy);
  EXPECT_EQ(direct.status, 200);
  EXPECT_TRUE(server.Requests().back().header("Via").empty());
}

TEST_F(HttpStreamProxyTest, NtlmProxyHandshakeCarriesDomainAndUser) {
  testbed::ChallengeProxy proxy(
      {.scheme = testbed::ProxyScheme::kNtlm, .user = "jdoe", .domain = "CORP"});
  proxy.Start();
  Request request;
  request.url = tls.url("/via");
  request.proxy = ProxySettings{.httpProxy = proxy.url(), .httpsProxy = proxy.url()};
  // The account is one string with the domain before a single backslash; the proxy must receive
  // the two parts separately, as checked below.
  request.proxyCredentials = Credentials{"CORP\\jdoe", "pw", AuthScheme::kNtlm};
  Fetched got = Fetch(request);
  EXPECT_EQ(got.status, 200) << got.error.text;
  EXPECT_EQ(got.body, "tunnelled");

  bool sawType3 = false;
  for (const testbed::ProxyRequest& seen : proxy.Requests()) {
    // The third NTLM message is the one in which the client names its domain and user; the earlier
    // requests of the handshake are passed over.
    if (seen.ntlm_type == 3) {
      sawType3 = true;
      ASSERT_TRUE(seen.ntlm.has_value());
      EXPECT_EQ(seen.ntlm->domain, "CORP");
      EXPECT_EQ(seen.ntlm->user, "jdoe");
    }
  }
  // Without this the test would pass when no third message was ever sent, since the checks in the
  // loop would not have run.
  EXPECT_TRUE(sawType3);
}

}  // namespace
}  // namespace platform::net
