/*
 * Exercises HttpCommunicator against test servers and proxies that the tests start themselves. A
 * typical test builds a Session from a URL, hands its http session and settings to a communicator
 * through init, sends a HEAD or a GET, and compares the result, lastError and the requests the
 * server recorded. EngineLogHome supplies the log's home; HttpCommunicatorTest adds a running
 * server and resets process-wide state that would otherwise leak between tests. URL building and
 * error mapping need no network, so they run on EngineLogHome alone. Communicators receive
 * pointers, so a Session has to be declared before those that use it.
 */
#include "download/http_communicator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "download/engine_log.h"
#include "download/testing/engine_log_recorder.h"
#include "nelvoutils/log_levels.h"
#include "platform/net/cookie_store.h"
#include "platform/net/tls_settings.h"
#include "platform/timing.h"
#include "testbed/proxy/challenge_proxy.h"
#include "testbed/proxy/tinyproxy.h"
#include "testbed/server/generated_body.h"
#include "testbed/server/test_server.h"
#include "testbed/support/net_test_support.h"
#include "testbed/support/test_support.h"

namespace dle {
namespace {

using namespace std::chrono_literals;
using platform::Timing;

constexpr uint64_t kSeed = 11;
constexpr uint64_t kSize = 100000;

// A session for a download URL, as the engine's input reader makes it.
struct Session {
  // The settings have to be filled before http.init gets their address. EXPECT is used because the
  // ASSERT macros return from the function, which a constructor does not allow.
  explicit Session(const std::string& url, const std::string& headUrl = "") {
    DLEInputStructure input;
    input.serverfullpath = url;
    input.serverfullpathForHeadCall = headUrl;
    // This field ends up as the User-Agent header; SizeByHeadWithTheEnginesHeaders looks for the
    // same text there.
    input.referer = "VandryTest/1.0";
    input.preferences.extraHeaders = {{"X-Engine", "dle"}};
    EXPECT_TRUE(settings.readInputStructure(input));
    EXPECT_TRUE(http.init(&settings));
  }
  // Declared before http, and so destroyed after it, because http was given a pointer to it.
  DLESessionPreferences settings;
  DLEHttpSession http;
};

// Reads the whole answer of an open request step by step.
struct Drained {
  int last = -1;
  std::string body;
};
// Repeats read steps until one answers something other than HTTP_MORE_DATA_AVAILABLE. With the
// default capacity a 60000-byte body takes at least nine steps, so comparing the body also tests
// that the pieces join up. The step limit ends the loop even if the answer never does; last then
// still says HTTP_MORE_DATA_AVAILABLE.
Drained Drain(HttpCommunicator& communicator, uint64_t capacity = 7000) {
  Drained out;
  std::string buffer(capacity, '\0');
  for (int steps = 0; steps < 10000; ++steps) {
    uint64_t got = 0;
    out.last = communicator.downloadRemainingData(buffer.data(), capacity, got);
    // Done before the result is looked at, so bytes delivered by the final step are kept, and a
    // step that read nothing adds nothing.
    out.body.append(buffer.data(), got);
    if (out.last != HTTP_MORE_DATA_AVAILABLE)
      break;
  }
  return out;
}

// The engine's log file goes to a home of the test's own.
class EngineLogHome : public ::testing::Test {
 protected:
  // Members are destroyed only after TearDown, so the log is closed while the directory in home
  // still exists.
  void TearDown() override { closeEngineLog(); }
  testsupport::TempDir home;
  // Needs home.path() when it is constructed, so it has to stay below home.
  testsupport::ScopedConsoleUser user{testsupport::NobodyWithHome(home.path())};
};

class HttpCommunicatorTest : public EngineLogHome {
 protected:
  // Proxy variables, the extra CA file, the cookie store and the time scale belong to the process,
  // not to one test, so they are put into a known state before the server comes up. Tests that
  // change the first three can leave them changed, because the next test's SetUp starts over.
  void SetUp() override {
    testsupport::ClearProxyEnvironment();
    unsetenv("VANDRY_EXTRA_CA_FILE");
    platform::net::TlsSettings::SetExtraCaFile("");
    platform::net::CookieStore::Clear();
    // Nominal waits now run at a tenth of their length: 10 s takes 1 s.
    Timing::SetScaleForTesting(0.1);
    server.AddRoute("/files/pkg.bin", {.body = testbed::Body::Generated(kSeed, kSize)});
    server.Start();
  }
  void TearDown() override {
    // The scale outlives the fixture object, so it goes back to real time here.
    Timing::SetScaleForTesting(1);
    // This override replaces the base one, which has to be called for the log to be closed.
    EngineLogHome::TearDown();
  }

  testbed::TestServer server;
};

using HttpCommunicatorUrl = EngineLogHome;

// The port is written unless it is the scheme's default, so 443 is dropped for https but kept for
// http. A percent sign followed by two hex digits stays as an escape, while the lone one at the
// end of 50% becomes %25. Outside ASCII each byte is escaped by itself, so C3 A9 turns into
// %C3%A9. With isUrlEncoded set the path passes untouched, space included.
TEST_F(HttpCommunicatorUrl, EscapesOnlyWhatNoUrlMayCarry) {
  struct Case {
    int https;
    uint64_t port;
    std::string path;
    bool encoded;
    std::string url;
  } cases[] = {
      {1, 443, "a/b%20c.zip", false, "https://h/a/b%20c.zip"},
      {1, 81, "a/b%20c.zip", false, "https://h:81/a/b%20c.zip"},
      {1, 443, "a/b c.zip", false, "https://h/a/b%20c.zip"},
      {0, 80, "a/b.zip", false, "http://h/a/b.zip"},
      {0, 443, "a/b.zip", false, "http://h:443/a/b.zip"},
      {0, 80, "q?x=1&y=a+b;c=@:$,#frag", false, "http://h/q?x=1&y=a+b;c=@:$,#frag"},
      {0, 80, "caf\xC3\xA9/\"<>\\^`{|}.zip", false,
       "http://h/caf%C3%A9/%22%3C%3E%5C%5E%60%7B%7C%7D.zip"},
      {0, 80, "100%25/50%", false, "http://h/100%25/50%25"},
      {0, 80, "a/b c.zip", true, "http://h/a/b c.zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    DLESessionPreferences settings;
    settings.isHttps = c.https;
    settings.serverHost = "h";
    settings.serverPort = c.port;
    settings.serverPath = c.path;
    settings.isUrlEncoded = c.encoded;
    EXPECT_EQ(HttpCommunicator::buildUrl(settings, nullptr), c.url);
  }
}

// getRemoteFileSize takes the size from the answer to a HEAD. The request is then read back from
// the server's record to check the method and the headers that Session put into the settings.
TEST_F(HttpCommunicatorTest, SizeByHeadWithTheEnginesHeaders) {
  server.AddRoute("/head/other.bin", {.body = testbed::Body::Generated(3, 777)});
  server.AddRoute("/nolength", {.body = testbed::Body::Text("abc"), .omit_content_length = true});
  Session session(server.url("/files/pkg.bin"));
  HttpCommunicator communicator;
  ASSERT_TRUE(communicator.init(&session.http, &session.settings));
  uint64_t size = 0;
  ASSERT_TRUE(communicator.getRemoteFileSize(size));
  EXPECT_EQ(size, kSize);
  std::string etag;
  // The headers of the HEAD answer stay readable after the size call has returned.
  communicator.getResponseHeader("etag", etag);
  EXPECT_FALSE(etag.empty());
  testbed::RecordedRequest head = server.RequestsTo("/files/pkg.bin").back();
  EXPECT_EQ(head.method, "HEAD");
  EXPECT_EQ(head.header("User-Agent"), "VandryTest/1.0");
  EXPECT_EQ(head.header("X-Engine"), "dle");

  // The size request's own path, on the download's host.
  Session withHead(server.url("/files/pkg.bin"), server.url("/head/other.bin"));
  // 777 differs from the 100000 bytes of the download itself, so the size tells which of the two
  // paths answered.
  HttpCommunicator headPath;
  ASSERT_TRUE(headPath.init(&withHead.http, &withHead.settings));
  ASSERT_TRUE(headPath.getRemoteFileSize(size));
  EXPECT_EQ(size, 777u);

  // No Content-Length: size 0, and still an answer.
  Session noLength(server.url("/nolength"));
  HttpCommunicator none;
  ASSERT_TRUE(none.init(&noLength.http, &noLength.settings));
  // Preset to another value, so the 0 checked below must have been written by the call.
  size = 99;
  EXPECT_TRUE(none.getRemoteFileSize(size));
  EXPECT_EQ(size, 0u);
}

// Calls made before init return false, and the error report names that cause, so a caller can tell
// it from a network failure.
TEST_F(HttpCommunicatorTest, NotInitialisedReportsClass19) {
  HttpCommunicator communicator;
  uint64_t size = 0;
  EXPECT_FALSE(communicator.getRemoteFileSize(size));
  EXPECT_EQ(communicator.lastError().errorClass, kClassNotInitialised);
  EXPECT_FALSE(communicator.initHttpDownload(0, 9));
  EXPECT_FALSE(communicator.startFullRequest());
}

// The probe asks for the last two bytes of the size it is given, so 100000 gives
// bytes=99998-99999. It returns true only if the server honours that range; a whole body or a
// range of the wrong length makes it return false.
TEST_F(HttpCommunicatorTest, ByteRangeProbeWantsA206OfTwoBytes) {
  Session session(server.url("/files/pkg.bin"));
  HttpCommunicator honoured;
  ASSERT_TRUE(honoured.init(&session.http, &session.settings));
  EXPECT_TRUE(honoured.checkByteRangeAcceptanceByServer(kSize, true));
  EXPECT_EQ(server.Requests().back().method, "GET");
  EXPECT_EQ(server.Requests().back().header("Range"), "bytes=99998-99999");

  for (testbed::RangeMode mode :
       {testbed::RangeMode::kWholeBody, testbed::RangeMode::kWrongLength}) {
    server.SetRangeMode("/files/pkg.bin", mode);
    // Each mode gets a new communicator, so nothing kept from the previous probe can decide this
    // one.
    HttpCommunicator refused;
    ASSERT_TRUE(refused.init(&session.http, &session.settings));
    EXPECT_FALSE(refused.checkByteRangeAcceptanceByServer(kSize, true));
  }

  // A file of one byte needs no ranged request.
  server.ClearRequests();
  HttpCommunicator tiny;
  ASSERT_TRUE(tiny.init(&session.http, &session.settings));
  EXPECT_TRUE(tiny.checkByteRangeAcceptanceByServer(1, true));
  for (const testbed::RecordedRequest& request : server.Requests())
    EXPECT_EQ(request.method, "HEAD");
}

TEST_F(HttpCommunicatorTest, ByteRangeProbeTriesABrokenAnswerAsOftenAsThePolicySays) {
  // Every answer breaks before its first byte: each attempt fails as a read, and each sends a
  // request of its own.
  server.AddRoute("/files/broken.bin",
                  {.body = testbed::Body::Generated(kSeed, kSize), .faults = {.drop_after = 0}});
  Session session(server.url("/files/broken.bin"));
  HttpCommunicator communicator;
  ASSERT_TRUE(communicator.init(&session.http, &session.settings));
  testing::EngineLogRecorder log;
  EXPECT_FALSE(communicator.checkByteRangeAcceptanceByServer(kSize, true));
  const auto requests = server.RequestsTo("/files/broken.bin");
  // Only GETs are counted, because a HEAD to the same path would otherwise pass for an attempt.
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const testbed::RecordedRequest& r) { return r.method == "GET"; }),
            kRetryPolicy.probeAttempts);
}

TEST_F(HttpCommunicatorTest, HeadAnsweredWith404StillCountsAsAnAnswer) {
  Session session(server.url("/files/pkg.bin"));
  HttpCommunicator communicator;
  ASSERT_TRUE(communicator.init(&session.http, &session.settings));
  // True means only that the server answered. The 404 for this path, which has no route, is found
  // in lastError, so callers have to look there as well.
  EXPECT_TRUE(communicator.createAndSendRequest("missing.bin"));
  EXPECT_EQ(communicator.lastError().errorClass, kClassNotFound);
  EXPECT_EQ(communicator.lastError().extendedCode, 404);
}

TEST_F(HttpCommunicatorTest, ReadStepResults) {
  Session session(server.url("/files/pkg.bin"));
  HttpCommunicator communicator;
  char buffer[64];
  uint64_t got = 0;
  // 0: nothing open; 3: opened but not initialised.
  EXPECT_EQ(communicator.downloadRemainingData(buffer, sizeof buffer, got), HTTP_READ_FAILED);

  ASSERT_TRUE(communicator.init(&session.http, &session.settings));
  // Both ends are included: 60999 - 1000 + 1 = 60000 bytes.
  ASSERT_TRUE(communicator.initHttpDownload(1000, 60999));
  // The call succeeds but its range is ignored: the body below still starts at byte 1000, and the
  // server has recorded a single request.
  ASSERT_TRUE(communicator.initHttpDownload(0, 5));  // already open: nothing new
  Drained ranged = Drain(communicator);
  EXPECT_EQ(ranged.last, HTTP_READ_COMPLETE);
  EXPECT_EQ(ranged.body, testbed::GeneratedBytes(kSeed, 1000, 60000));
  EXPECT_EQ(server.RequestsTo("/files/pkg.bin").size(), 1u);
  EXPECT_EQ(communicator.lastStatus(), 206);

  // 1 with nothing read while the server is silent, then the rest. The
  // silence outlasts a read step's own wait (10 s) by 15 s, the room the
  // client has to reach that step once the first bytes are in.
  Timing::SetScaleForTesting(0.03);
  // The fault stays on the route, so the cancelled communicator further down meets it too.
  server.SetFaults("/files/pkg.bin", {.stall_after = 100, .stall = 25s});
  HttpCommunicator stalled;
  ASSERT_TRUE(stalled.init(&session.http, &session.settings));
  ASSERT_TRUE(stalled.startFullRequest());
  std::string body(kSize, '\0');
  uint64_t total = 0;
  bool sawSilence = false;
  int result = HTTP_MORE_DATA_AVAILABLE;
  // A step may report more data with got at 0, so progress is measured by got and not by the
  // number of steps. Writing at body.data() + total with kSize - total as the capacity keeps the
  // steps inside the buffer.
  while (result == HTTP_MORE_DATA_AVAILABLE) {
    result = stalled.downloadRemainingData(body.data() + total, kSize - total, got);
    sawSilence |= result == HTTP_MORE_DATA_AVAILABLE && got == 0;
    total += got;
  }
  EXPECT_EQ(result, HTTP_READ_COMPLETE);
  EXPECT_TRUE(sawSilence);
  EXPECT_EQ(body, testbed::GeneratedBytes(kSeed, 0, kSize));

  // 3: used after cancel without a new init; 0 from a cancelled one.
  HttpCommunicator cancelled;
  ASSERT_TRUE(cancelled.init(&session.http, &session.settings));
  ASSERT_TRUE(cancelled.startFullRequest());
  EXPECT_TRUE(cancelled.cancel());
  // A second cancel still answers true, so a caller need not track whether one was already made.
  EXPECT_TRUE(cancelled.cancel());
  EXPECT_EQ(cancelled.downloadRemainingData(buffer, sizeof buffer, got), HTTP_READ_FAILED);
}

// In both rows opening the request succeeds and the failure appears only while reading: Drain ends
// with HTTP_READ_FAILED, and lastError then holds the class and code. The /drop route breaks off
// after 5000 of its 100000 bytes.
TEST_F(HttpCommunicatorTest, FailuresBecomeReports) {
  server.AddRoute("/drop",
                  {.body = testbed::Body::Generated(1, kSize), .faults = {.drop_after = 5000}});
  struct Case {
    std::string url;
    int32_t errorClass;
    int64_t code;
  } cases[] = {
      {server.url("/missing.bin"), kClassNotFound, 404},
      {server.url("/drop"), ERROR_HTTP_CONNECTION_ERR, platform::net::kHttpConnectionLost},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Session session(c.url);
    HttpCommunicator communicator;
    ASSERT_TRUE(communicator.init(&session.http, &session.settings));
    ASSERT_TRUE(communicator.startFullRequest());
    EXPECT_EQ(Drain(communicator).last, HTTP_READ_FAILED);
    EXPECT_EQ(communicator.lastError().errorClass, c.errorClass);
    EXPECT_EQ(communicator.lastError().extendedCode, c.code);
  }

  // Nobody listening: connection refused (61).
  testbed::TestServer closed;
  // Started only to obtain a real address; once the server is stopped, that address refuses
  // connections.
  closed.Start();
  const std::string url = closed.url("/x.bin");
  closed.Stop();
  Session session(url);
  HttpCommunicator refused;
  ASSERT_TRUE(refused.init(&session.http, &session.settings));
  uint64_t size = 0;
  EXPECT_FALSE(refused.getRemoteFileSize(size));
  EXPECT_EQ(refused.lastError().errorClass, ERROR_HTTP_CONNECTION_ERR);
  // This is the macOS errno value for a refused connection; Linux uses 111 for it.
  EXPECT_EQ(refused.lastError().extendedCode, 61);
  EXPECT_EQ(refused.lastError().message, "Connection refused");
}

// One thread blocks in a read step while this one cancels. If cancel did not wake the reader, the
// step would last its full ten seconds, so the one-second limit tells a wake-up from a timeout.
TEST_F(HttpCommunicatorTest, CancelFromAnotherThreadEndsAReadWithinASecond) {
  Timing::SetScaleForTesting(1);  // the read step's own wait is then ten real seconds
  server.SetFaults("/files/pkg.bin", {.stall_after = 10, .stall = 600s});
  Session session(server.url("/files/pkg.bin"));
  HttpCommunicator communicator;
  ASSERT_TRUE(communicator.init(&session.http, &session.settings));
  ASSERT_TRUE(communicator.startFullRequest());
  char buffer[4096];
  uint64_t got = 0;
  // Takes the ten bytes sent before the stall, which leaves the next read with nothing to return
  // at once.
  ASSERT_EQ(communicator.downloadRemainingData(buffer, sizeof buffer, got),
            HTTP_MORE_DATA_AVAILABLE);
  ASSERT_EQ(got, 10u);

  std::atomic<int> result{-1};
  std::atomic<bool> reading{false};
  // The reader has buffer to itself until join. No ASSERT may stand between here and join: it
  // would return from the test and destroy a joinable std::thread, which terminates the process.
  std::thread reader([&] {
    uint64_t more = 0;
    reading = true;
    result = communicator.downloadRemainingData(buffer, sizeof buffer, more);
  });
  // The flag is set just before the read is entered, not inside it, so the pause after this loop
  // gives the thread time to reach its wait.
  while (!reading)
    std::this_thread::yield();
  std::this_thread::sleep_for(200ms);
  auto start = std::chrono::steady_clock::now();
  communicator.cancel();
  reader.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(result, HTTP_READ_FAILED);
  // The cancelled state lasts beyond the read that it interrupted.
  EXPECT_EQ(communicator.downloadRemainingData(buffer, sizeof buffer, got), HTTP_READ_FAILED);
  server.Stop();
}

// Two sessions share cookies through the process-wide store: the first one's HEAD brings in the
// cookie, and Path=/ makes it valid under /files as well. The second session is redirected, and
// the cookie has to be on the requests that land at the target.
TEST_F(HttpCommunicatorTest, CookiesAndRedirects) {
  server.AddRoute("/login.bin", {.headers = {{"Set-Cookie", "session=abc; Path=/"}},
                                 .body = testbed::Body::Text("ok")});
  server.AddRedirect("/old/pkg.bin", "/files/pkg.bin");
  Session login(server.url("/login.bin"));
  HttpCommunicator first;
  ASSERT_TRUE(first.init(&login.http, &login.settings));
  uint64_t size = 0;
  ASSERT_TRUE(first.getRemoteFileSize(size));

  Session moved(server.url("/old/pkg.bin"));
  HttpCommunicator second;
  ASSERT_TRUE(second.init(&moved.http, &moved.settings));
  ASSERT_TRUE(second.getRemoteFileSize(size));
  EXPECT_EQ(size, kSize);
  ASSERT_TRUE(second.initHttpDownload(0, 99));
  EXPECT_EQ(Drain(second).body, testbed::GeneratedBytes(kSeed, 0, 100));
  std::vector<testbed::RecordedRequest> landed = server.RequestsTo("/files/pkg.bin");
  // One request for the size and one for the range of 100 bytes.
  ASSERT_EQ(landed.size(), 2u);
  for (const testbed::RecordedRequest& request : landed)
    EXPECT_EQ(request.header("Cookie"), "session=abc");
}

// With no Retry-After the 503 is a backoff error of 0 seconds, and 45 is passed on as it is. 61 is
// over the limit, which turns the class fatal, though the seconds are still reported.
TEST_F(HttpCommunicatorTest, BackoffReportCarriesRetryAfterWithinTheLimit) {
  struct Case {
    std::string retryAfter;
    int32_t errorClass;
    uint64_t seconds;
  } cases[] = {
      {"45", http_backoff_error, 45}, {"", http_backoff_error, 0}, {"61", kClassFatalHttp, 61}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.retryAfter);
    testbed::Reply busy{.status = 503};
    if (!c.retryAfter.empty())
      busy.headers = {{"Retry-After", c.retryAfter}};
    // Registering the same path again replaces the reply of the previous row.
    server.AddRoute("/busy.bin", busy);
    Session session(server.url("/busy.bin"));
    // Without this flag a 503 maps to ERROR_HTTP_INTERMITTENT and not to a backoff, as the table
    // in StatusesAndStreamErrorsToClasses shows.
    session.settings.isSingleStreamFileDownload = true;
    HttpCommunicator communicator;
    ASSERT_TRUE(communicator.init(&session.http, &session.settings));
    uint64_t size = 0;
    EXPECT_FALSE(communicator.getRemoteFileSize(size));
    EXPECT_EQ(communicator.lastError().errorClass, c.errorClass);
    EXPECT_EQ(communicator.lastError().extendedCode, 503);
    EXPECT_EQ(communicator.lastError().retryAfterSeconds, c.seconds);
  }
}

using HttpCommunicatorMapping = EngineLogHome;

// Calls the two mapping methods directly. Nothing is sent, so the communicator is built with
// settings but no http session.
TEST_F(HttpCommunicatorMapping, StatusesAndStreamErrorsToClasses) {
  DLESessionPreferences settings;
  HttpCommunicator communicator(nullptr, &settings);
  for (int status : {100, 200, 206, 304})
    EXPECT_FALSE(communicator.handleHttpStatus(status)) << status;
  // The class depends on the two flags as well as on the status. 408 shows the pattern: a timeout
  // by itself, a backoff for a single stream, and fatal once noRetry is set too.
  struct StatusCase {
    int status;
    bool single;
    bool noRetry;
    int32_t errorClass;
  } statuses[] = {
      {401, false, false, kClassAuthentication},
      {404, false, false, kClassNotFound},
      {407, false, false, kClassProxyAuthentication},
      {408, false, false, http_timeout_error},
      {408, true, false, http_backoff_error},
      {408, true, true, kClassFatalHttp},
      {429, false, false, kClassFatalHttp},
      {429, true, false, http_backoff_error},
      {429, true, true, kClassFatalHttp},
      {503, false, false, ERROR_HTTP_INTERMITTENT},
      {504, true, false, http_backoff_error},
      {503, false, true, kClassFatalHttp},
      {300, false, false, kClassFatalHttp},
      {500, false, false, kClassFatalHttp},
  };
  for (const StatusCase& c : statuses) {
    SCOPED_TRACE(c.status);
    // The communicator was given a pointer to settings, so a change made here takes effect at its
    // next call.
    settings.isSingleStreamFileDownload = c.single;
    settings.noRetryInForce = c.noRetry;
    EXPECT_TRUE(communicator.handleHttpStatus(c.status));
    EXPECT_EQ(communicator.lastError().errorClass, c.errorClass);
    EXPECT_EQ(communicator.lastError().extendedCode, c.status);
  }

  using namespace platform::net;
  // A code is looked up within its domain, and so is the fallback for one without an entry: -77 in
  // the HTTP domain becomes kClassOtherStreamError, while 2 in the NetDB domain becomes
  // kClassFatalHttp.
  struct StreamCase {
    int64_t domain;
    int64_t code;
    int32_t errorClass;
    std::string message;
  } streams[] = {
      {kStreamDomainHTTP, -2094, ERROR_HTTP_SERVER_UNREACHABLE,
       "http 2094 error (http proxy may be set)"},
      {kStreamDomainHTTP, -1000, kClassAuthentication,
       "The type of authentication to be applied to a request is not supported."},
      {kStreamDomainHTTP, -4, ERROR_HTTP_CONNECTION_ERR, "Connection Dropped"},
      {kStreamDomainHTTP, -3, kClassNotFound, "Could not retreive url for request/response."},
      {kStreamDomainHTTP, -2, kClassRedirectLoop, "A loop was detected during redirection."},
      {kStreamDomainHTTP, -1, kClassUnreadableResponse, "Could not parse the request/response."},
      {kStreamDomainHTTP, -77, kClassOtherStreamError, "An unknown error has occured."},
      {kStreamDomainPosix, 52, ERROR_HTTP_CONNECTION_ERR, "Network dropped connection on reset"},
      {kStreamDomainPosix, 60, http_timeout_error, "Connection timed out"},
      {kStreamDomainPosix, 65, ERROR_HTTP_SERVER_UNREACHABLE, "No route to host"},
      {kStreamDomainNetDB, 8, ERROR_HTTP_SERVER_UNREACHABLE, "Network unavailable."},
      {kStreamDomainNetDB, 2, kClassFatalHttp, "An unknown error has occured."},
      {kStreamDomainSSL, kSslUnknownRoot, kClassFatalHttp, ""},
  };
  Timing::SetScaleForTesting(0.01);  // the dropped connection's pause
  for (const StreamCase& c : streams) {
    SCOPED_TRACE(c.code);
    communicator.handleStreamError(c.domain, c.code);
    EXPECT_EQ(communicator.lastError().errorClass, c.errorClass);
    // The report keeps the code as it came, sign included: -2094 stays negative although its
    // message says 2094.
    EXPECT_EQ(communicator.lastError().extendedCode, c.code);
    // An empty message in the table means that the text is not compared, as in the TLS row.
    if (!c.message.empty()) {
      EXPECT_EQ(communicator.lastError().message, c.message);
    }
  }
  // EngineLogHome does not touch the scale, so this test restores it itself.
  Timing::SetScaleForTesting(1);
}

// The order of the cases matters: the untrusted one has to run before SetExtraCaFile, and those
// after it rely on the test CA being accepted.
TEST_F(HttpCommunicatorTest, CertificatesAreVerifiedAndFailuresAreFatal) {
  testbed::TestServer tls({.tls = true});
  tls.AddRoute("/files/pkg.bin", {.body = testbed::Body::Generated(kSeed, kSize)});
  tls.Start();
  Session session(tls.url("/files/pkg.bin"));
  ASSERT_EQ(session.settings.isHttps, 1);

  // Not trusted: the TLS domain's class, fatal, before any request reached the server.
  HttpCommunicator untrusted;
  ASSERT_TRUE(untrusted.init(&session.http, &session.settings));
  uint64_t size = 0;
  EXPECT_FALSE(untrusted.getRemoteFileSize(size));
  EXPECT_EQ(untrusted.lastError().errorClass, kClassFatalHttp);
  EXPECT_EQ(untrusted.lastError().extendedCode, platform::net::kSslUnknownRoot);
  EXPECT_TRUE(tls.Requests().empty());
  RetryAccounting accounting;
  EXPECT_EQ(accounting.classify(untrusted.lastError()), kActionFatal);

  // The setting is process-wide and works on the session made above, without the reset that a
  // proxy change needs.
  platform::net::TlsSettings::SetExtraCaFile(testbed::CaFile());
  HttpCommunicator trusted;
  ASSERT_TRUE(trusted.init(&session.http, &session.settings));
  ASSERT_TRUE(trusted.getRemoteFileSize(size));
  EXPECT_EQ(size, kSize);
  ASSERT_TRUE(trusted.initHttpDownload(5, 1004));
  EXPECT_EQ(Drain(trusted).body, testbed::GeneratedBytes(kSeed, 5, 1000));

  // An https download never follows a redirect to plain http: a bad address, fatal, and
  // nothing is asked in the clear.
  tls.AddRedirect("/files/moved.bin", server.url("/files/pkg.bin"));
  Session moved(tls.url("/files/moved.bin"));
  HttpCommunicator downgraded;
  ASSERT_TRUE(downgraded.init(&moved.http, &moved.settings));
  EXPECT_FALSE(downgraded.getRemoteFileSize(size));
  EXPECT_EQ(downgraded.lastError().errorClass, kClassNotFound);
  // This is the plain http server that the redirect points to, so an empty record shows that the
  // redirect was refused before a request went out.
  EXPECT_TRUE(server.RequestsTo("/files/pkg.bin").empty());
  EXPECT_EQ(accounting.classify(downgraded.lastError()), kActionFatal);

  // The extra CA file is still in force, and the code expected here is the one for expiry, not the
  // one for an unknown root.
  testbed::TestServer expired({.tls = true, .expired_certificate = true});
  expired.AddRoute("/files/pkg.bin", {.body = testbed::Body::Generated(kSeed, kSize)});
  expired.Start();
  Session old(expired.url("/files/pkg.bin"));
  HttpCommunicator outdated;
  ASSERT_TRUE(outdated.init(&old.http, &old.settings));
  EXPECT_FALSE(outdated.getRemoteFileSize(size));
  EXPECT_EQ(outdated.lastError().errorClass, kClassFatalHttp);
  EXPECT_EQ(outdated.lastError().extendedCode, platform::net::kSslCertificateExpired);
}

// Tests set http_proxy themselves, after the inherited SetUp has cleared the proxy environment.
class HttpCommunicatorProxyTest : public HttpCommunicatorTest {
 protected:
  testsupport::TempDir dir;
};

TEST_F(HttpCommunicatorProxyTest, BasicProxyGetsTheUserWithoutDomain) {
  testbed::Tinyproxy proxy(dir.path(), "agent", "s3cret");
  proxy.Start();
  // Has to be set before the Session exists, because the session takes its proxy settings once.
  setenv("http_proxy", proxy.url().c_str(), 1);
  Session session(server.url("/files/pkg.bin"));
  // The proxy knows only the user agent, so the request gets through only if the domain before the
  // backslash is left out.
  session.settings.proxyUserName = "CORP\\agent";
  session.settings.proxyPassword = "s3cret";

  HttpCommunicator communicator;
  ASSERT_TRUE(communicator.init(&session.http, &session.settings));
  uint64_t size = 0;
  ASSERT_TRUE(communicator.getRemoteFileSize(size)) << communicator.lastError().extendedCode;
  EXPECT_EQ(size, kSize);
  ASSERT_TRUE(communicator.initHttpDownload(0, 4999));
  Drained got = Drain(communicator);
  EXPECT_EQ(got.last, HTTP_READ_COMPLETE);
  EXPECT_EQ(got.body, testbed::GeneratedBytes(kSeed, 0, 5000));
  // The proxy adds Via to what it forwards, so the header's presence or absence at the server
  // tells whether a request went through it.
  EXPECT_FALSE(server.Requests().back().header("Via").empty());

  // Settings are a snapshot: the session sees a change when it is reset.
  unsetenv("http_proxy");
  HttpCommunicator stillProxied;
  ASSERT_TRUE(stillProxied.init(&session.http, &session.settings));
  ASSERT_TRUE(stillProxied.getRemoteFileSize(size));
  EXPECT_FALSE(server.Requests().back().header("Via").empty());
  session.http.reset();
  HttpCommunicator direct;
  ASSERT_TRUE(direct.init(&session.http, &session.settings));
  ASSERT_TRUE(direct.getRemoteFileSize(size));
  EXPECT_TRUE(server.Requests().back().header("Via").empty());
}

// The user name is split at the backslash, and both parts travel in the NTLM type 3 message, the
// last of the handshake. The Basic proxy gets the user alone.
TEST_F(HttpCommunicatorProxyTest, NtlmProxyGetsDomainAndUser) {
  testbed::ChallengeProxy proxy(
      {.scheme = testbed::ProxyScheme::kNtlm, .user = "jdoe", .domain = "CORP"});
  proxy.Start();
  setenv("http_proxy", proxy.url().c_str(), 1);
  Session session(server.url("/files/pkg.bin"));
  session.settings.proxyUserName = "CORP\\jdoe";
  session.settings.proxyPassword = "pw";

  // Has to exist before the communicator sends anything, or the log lines checked at the end would
  // be missed.
  testing::EngineLogRecorder log;
  HttpCommunicator communicator;
  ASSERT_TRUE(communicator.init(&session.http, &session.settings));
  ASSERT_TRUE(communicator.initHttpDownload(0, 9999));
  Drained got = Drain(communicator);
  EXPECT_EQ(got.last, HTTP_READ_COMPLETE) << communicator.lastError().errorClass;
  EXPECT_EQ(got.body, testbed::GeneratedBytes(kSeed, 0, 10000));

  int type3 = 0;
  for (const testbed::ProxyRequest& seen : proxy.Requests()) {
    // The opening type 1 message names no user, so only the answer to the proxy's challenge is
    // checked.
    if (seen.ntlm_type != 3)
      continue;
    ++type3;
    ASSERT_TRUE(seen.ntlm.has_value());
    EXPECT_EQ(seen.ntlm->domain, "CORP");
    EXPECT_EQ(seen.ntlm->user, "jdoe");
  }
  // One type 3 message means that the 10000 bytes were fetched with a single handshake.
  EXPECT_EQ(type3, 1);
  // Only one communicator at a time authenticates with NTLM.
  EXPECT_TRUE(log.contains(
      nelvo::kLogTrace, "Inside checkAuthFailAndRetry: NTLM detected, acquired critical section"));
  EXPECT_TRUE(log.contains(nelvo::kLogTrace,
                           "Inside checkAuthFailAndRetry: Releasing NTLM critical section"));
}

// The credentials are right, but the proxy challenges whatever it is sent. The communicator has to
// give up and return false instead of answering challenges without end.
TEST_F(HttpCommunicatorProxyTest, ProxyThatKeepsRefusingIsReported) {
  testbed::ChallengeProxy proxy({.scheme = testbed::ProxyScheme::kBasic,
                                 .user = "agent",
                                 .password = "s3cret",
                                 .always_challenge = true});
  proxy.Start();
  setenv("http_proxy", proxy.url().c_str(), 1);
  Session session(server.url("/files/pkg.bin"));
  session.settings.proxyUserName = "agent";
  session.settings.proxyPassword = "s3cret";
  HttpCommunicator communicator;
  ASSERT_TRUE(communicator.init(&session.http, &session.settings));
  uint64_t size = 0;
  EXPECT_FALSE(communicator.getRemoteFileSize(size));
  EXPECT_EQ(communicator.lastError().errorClass, kClassProxyAuthentication);
  RetryAccounting accounting;
  accounting.classify(communicator.lastError());
  EXPECT_EQ(accounting.current().errorType, ERROR_PROXY_AUTHENTICATION_REQUIRED);
  // The refusals came from the proxy itself; nothing was passed on to the server.
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
}  // namespace dle
