/*
 * Exercises QISConnector against a local identity service and checks both sides of an exchange:
 * what was sent and what the connector made of the answer. The fixture's server_ records requests,
 * identity_ issues codes and plays scripted answers, and log_ keeps log records, so a test acts
 * through the connector and then reads these back. Some tests only parse JSON or map codes and
 * need no server. The time scale, the throttling map and the environment belong to the whole
 * process, so tests that depend on them set them before sending.
 */
#include "signin/identity/qis_connector.h"
#include "signin/identity/testing/qis_test_support.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/net/tls_settings.h"
#include "platform/timing.h"
#include "signin/foundation/json_text.h"
#include "signin/foundation/kvl_deployment_settings.h"
#include "signin/foundation/kvl_ingest_manager.h"
#include "signin/foundation/kvl_lib_context.h"
#include "signin/foundation/signin_logger.h"
#include "signin/foundation/testing/signin_recording_log_target.h"
#include "signin/foundation/url_encoding.h"
#include "signin/foundation/workflow_entity.h"
#include "signin/identity/kvl_common_lib.h"
#include "signin/transport/storage_manager.h"
#include "signin/transport/testing/storage_test_support.h"
#include "signin/transport/transport_setup.h"
#include "testbed/proxy/tinyproxy.h"
#include "testbed/server/test_certificates.h"
#include "testbed/server/test_server.h"
#include "testbed/services/identity_service.h"
#include "testbed/support/net_test_support.h"
#include "testbed/support/test_support.h"

namespace talvo::kvl::internal {
namespace {

using namespace std::chrono_literals;
using platform::Timing;
using testing::Encoded;
using testing::kDeviceId;
using testing::kScope;
using QisConnectorTest = testing::QisConnectorFixture;

// Whether the request carried each of `headers` with its value.
void ExpectCarried(const testbed::RecordedRequest& request, const StringPairList& headers) {
  // Looks at the named headers only, so extra ones pass, and says nothing about order. The tests
  // check order on the built request's header list instead.
  for (const auto& [name, value] : headers)
    EXPECT_EQ(request.header(name), value) << name;
}

TEST_F(QisConnectorTest, TokenExchangesSendEncodedFormsAndTheirHeadersInOrder) {
  auto connector = Connector();
  const std::string userAgent = KvlLibContext::GetInstance()->GetAppConfig()->GetUserAgent();
  const StringPairList tokenHeaders = {{"Content-Type", "application/x-www-form-urlencoded"},
                                       {"X-QIS-ClientId", testbed::kInstallerClient.id},
                                       {"Connection", "close"},
                                       {"User-Agent", userAgent}};
  // The tail shared by the three token forms. Escapes use lower-case hex digits, so the comma in
  // "openid,profile" becomes %2c.
  const std::string credentials =
      "&client_id=VandryInstaller_v1_0&client_secret=" + Encoded(testbed::kInstallerClient.secret) +
      "&scope=openid%2cprofile";

  // Device token.
  const std::string deviceToken = DeviceToken();
  std::string response;
  ASSERT_EQ(connector->FetchAccessTokenFromDeviceTokenInternal(deviceToken, kDeviceId, response),
            kQisSuccess);
  // back() is the newest request to this path, so it has to be read before the next exchange is
  // sent.
  auto sent = server_.RequestsTo(testbed::kQisTokenPath).back();
  // Comparing the whole body fixes the order of the fields and would show an extra one.
  EXPECT_EQ(sent.body, "grant_type=device&device_id=device-1&device_token=" + Encoded(deviceToken) +
                           credentials + "&locale=de_DE");
  EXPECT_EQ(connector->BuildDeviceTokenRequest(deviceToken, kDeviceId).headers, tokenHeaders);
  ExpectCarried(sent, tokenHeaders);
  QISAccessTokenResponse answer;
  ASSERT_EQ(connector->ParseQISFetchAccessTokenResponse(response, answer), kQisSuccess);
  EXPECT_FALSE(answer.accessToken.empty());
  // 24 hours: 24 * 3600 * 1000 = 86,400,000. The parser passes the number through without
  // converting it.
  EXPECT_EQ(answer.expiresIn, 86'400'000u);  // milliseconds, as the service answers
  EXPECT_EQ(answer.userId, testbed::DefaultIdentityUser().userId);
  EXPECT_EQ(answer.authId, *testbed::DefaultIdentityUser().authId);

  // Refresh token: the service's refresh tokens hold "+", "/" and "="; it takes them back only
  // when they arrive intact.
  ASSERT_NE(answer.refreshToken.find_first_of("+/="), std::string::npos) << answer.refreshToken;
  ASSERT_EQ(connector->FetchAccessTokenFromRefreshTokenInternal(answer.refreshToken, response),
            kQisSuccess);
  sent = server_.RequestsTo(testbed::kQisTokenPath).back();
  EXPECT_EQ(sent.body, "grant_type=refresh_token&refresh_token=" + Encoded(answer.refreshToken) +
                           credentials + "&locale=de_DE");
  EXPECT_EQ(connector->BuildRefreshTokenRequest(answer.refreshToken).headers, tokenHeaders);
  ExpectCarried(sent, tokenHeaders);

  // Authorisation code, without a locale; a code holding "+", "&" and "=".
  const std::string code = identity_->IssueAuthorizationCode(
      testbed::DefaultIdentityUser().userId, testbed::kInstallerClient.id, "c+o&d=e");
  ASSERT_EQ(connector->FetchAccessTokenForAuthCodeInternal(code, response), kQisSuccess);
  sent = server_.RequestsTo(testbed::kQisTokenPath).back();
  // Escaping turns "+" into %2b, "&" into %26 and "=" into %3d. Left bare, the "&" would end the
  // code field early.
  EXPECT_EQ(sent.body, "grant_type=authorization_code&code=c%2bo%26d%3de" + credentials);
  EXPECT_EQ(connector->BuildAuthCodeRequest(code).headers, tokenHeaders);
  ExpectCarried(sent, tokenHeaders);
  // The code is spent: the service says so.
  EXPECT_EQ(connector->FetchAccessTokenForAuthCodeInternal(code, response), 20);

  // Nothing secret in the log: the lines name client, scope and agent only.
  for (const auto& record : log_->Records()) {
    EXPECT_EQ(record.message.find(testbed::kInstallerClient.secret), std::string::npos);
    EXPECT_EQ(record.message.find(deviceToken), std::string::npos);
    EXPECT_EQ(record.message.find(answer.refreshToken), std::string::npos);
  }
  const auto lines = Lines("QISConnector");
  ASSERT_FALSE(lines.empty());
  // The first line belongs to the device-token exchange. It ends right after the label because the
  // answer brought no debug id.
  EXPECT_EQ(lines.front().message,
            "FetchAccessTokenFromDeviceTokenInternal -> LogHttpResponse : clientId: "
            "VandryInstaller_v1_0 | ScopeId: openid,profile | UserAgent: " +
                userAgent + " | HttpRequestStatus: 0 | HttpResponseCode: 200 | X-Debug-Id: ");
}

TEST_F(QisConnectorTest, ContinueTokenRequestsCarryTheTargetClient) {
  auto connector = Connector();
  std::string response;
  // A continue token is requested with an access token, so an ordinary exchange has to come first.
  ASSERT_EQ(connector->FetchAccessTokenFromDeviceTokenInternal(DeviceToken(), kDeviceId, response),
            0);
  QISAccessTokenResponse token;
  ASSERT_EQ(connector->ParseQISFetchAccessTokenResponse(response, token), 0);

  response.clear();
  ASSERT_EQ(connector->FetchContinueToken(token.accessToken, testbed::kWebClient.id, "a,b",
                                          "https://web.example/done", "code", response),
            kQisSuccess);
  auto sent = server_.RequestsTo(testbed::kQisJumpTokenPath).back();
  // The body names both clients: the target as target_client_id and the connector's own as
  // client_id. The X-QIS-ClientId header below carries the target, unlike in the token exchanges.
  EXPECT_EQ(sent.body, "bearer_token=" + Encoded(token.accessToken) +
                           "&target_client_id=VandryInstallerWeb_v1_0&client_id="
                           "VandryInstaller_v1_0&target_redirect_uri=https%3a%2f%2fweb.example%"
                           "2fdone&target_scope=a%2cb&target_response_type=code&locale=de_DE");
  const StringPairList headers = {
      {"Content-Type", "application/x-www-form-urlencoded"},
      {"X-QIS-ClientId", testbed::kWebClient.id},
      {"User-Agent", KvlLibContext::GetInstance()->GetAppConfig()->GetUserAgent()}};
  EXPECT_EQ(connector
                ->BuildContinueTokenRequest(token.accessToken, testbed::kWebClient.id, "a,b",
                                            "https://web.example/done", "code")
                .headers,
            headers);
  ExpectCarried(sent, headers);
  std::string jump;
  ASSERT_EQ(connector->ParseQISFetchContinueTokenResponse(response, jump), kQisSuccess);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(jump.rfind(Origin() + "/qis/jump/", 0), 0u) << jump;

  ASSERT_EQ(connector->FetchContinueToken(token.accessToken, testbed::kWebClient.id, "", "", "",
                                          response),
            kQisSuccess);
  sent = server_.RequestsTo(testbed::kQisJumpTokenPath).back();
  // An empty scope, redirect address and response type are left out of the form altogether rather
  // than sent as empty fields.
  EXPECT_EQ(sent.body, "bearer_token=" + Encoded(token.accessToken) +
                           "&target_client_id=VandryInstallerWeb_v1_0&client_id="
                           "VandryInstaller_v1_0&locale=de_DE");
}

// Each row scripts one answer of the service, runs one kind of exchange and checks the returned
// status, the out text, the network event and the log line. A 400 keeps the body as text, a 429 or
// 503 that names seconds gives the retry JSON, and other failures empty the text, save that the
// continue request leaves it as it was after a 500, and also after a 204.
TEST_F(QisConnectorTest, ResponseRules) {
  using Kind = int;
  constexpr Kind kDevice = 0, kRefresh = 1, kCode = 2, kContinue = 3;
  struct Case {
    const char* name;
    Kind kind;
    testbed::ScriptedAnswer answer;
    QISConnectorStatus status;
    const char* text;  // the out text afterwards; "<body>" the scripted body
    bool event;
    // The id that the event and the log should show; empty means that none is picked up.
    const char* debugId = "";
  };
  // Compared byte for byte, so the newlines, the tab and the spaces around the colon count, and
  // 120 is a JSON number, not a string.
  const std::string retryJson = "{\n\t\"Retry-After\" : 120\n}";
  // Several rows differ from a neighbour in one point only. The same 400 body gives 23 for a
  // device token and 3 for a refresh token, which also gets 3 for plain text. A Retry-After date
  // still means status 40 but yields no text. The debug id is read from X-DEBUG-ID and x-debug-id,
  // while X-Debug-Id is passed over.
  const Case cases[] = {
      {"200", kDevice, {}, 0, "<answer>", false},
      {"204", kDevice, {.status = 204}, 0, "", false},
      {"204 continue", kContinue, {.status = 204}, 0, "stale", false},
      {"400 key",
       kDevice,
       {.status = 400, .body = R"({"error":"invalid_scope"})"},
       23,
       "<body>",
       true},
      {"400 key refresh",
       kRefresh,
       {.status = 400, .body = R"({"error":"invalid_scope"})"},
       3,
       "<body>",
       true},
      {"400 text",
       kDevice,
       {.status = 400, .body = "Bad Request", .content_type = "text/plain"},
       39,
       "<body>",
       true},
      {"400 text refresh",
       kRefresh,
       {.status = 400, .body = "Bad Request", .content_type = "text/plain"},
       3,
       "<body>",
       true},
      {"400 jump",
       kCode,
       {.status = 400, .body = R"({"error":"ride_TalvoID_acct_terms","jump":"https://j/"})"},
       28,
       "<body>",
       true},
      {"401", kDevice, {.status = 401, .body = R"({"error":"invalid_token"})"}, 11, "", true},
      {"407", kDevice, {.status = 407}, 9, "", true},
      {"429 seconds",
       kDevice,
       {.status = 429, .headers = {{"Retry-After", "120"}}},
       40,
       "<retry>",
       true},
      {"429 lower case",
       kRefresh,
       {.status = 429, .headers = {{"retry-after", "120"}}},
       40,
       "<retry>",
       true},
      {"429 date",
       kDevice,
       {.status = 429, .headers = {{"Retry-After", "Wed, 21 Oct 2037 07:28:00 GMT"}}},
       40,
       "",
       true},
      {"429 continue",
       kContinue,
       {.status = 429, .headers = {{"Retry-After", "120"}}},
       40,
       "<retry>",
       true},
      {"503", kCode, {.status = 503, .headers = {{"Retry-After", "120"}}}, 40, "<retry>", true},
      {"500", kDevice, {.status = 500}, 42, "", true},
      {"500 continue", kContinue, {.status = 500}, 42, "stale", true},
      {"debug id as written",
       kDevice,
       {.status = 400, .body = R"({"error":"x"})", .headers = {{"X-DEBUG-ID", "dbg-1"}}},
       39,
       "<body>",
       true,
       "dbg-1"},
      {"debug id lower case",
       kDevice,
       {.status = 400, .body = R"({"error":"x"})", .headers = {{"x-debug-id", "dbg-2"}}},
       39,
       "<body>",
       true,
       "dbg-2"},
      {"debug id mixed case",
       kDevice,
       {.status = 400, .body = R"({"error":"x"})", .headers = {{"X-Debug-Id", "dbg-3"}}},
       39,
       "<body>",
       true,
       ""},
      {"time-out", kCode, {.faults = {.delay_headers = 3000s}}, 8, "", true},
  };
  auto connector = Connector();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the time-out waits out the limits, on a server that never answers; the others keep
    // the fixture's generous ones.
    const bool timeOut = c.answer.faults.delay_headers.count() > 0;
    // Set afresh for each row because the scale is shared by the process; at 0.01 a limit shrinks
    // to a hundredth.
    Timing::SetScaleForTesting(timeOut ? 0.01 : 0.25);
    const std::string deviceToken = DeviceToken();
    std::string refresh, seed;
    if (c.kind == kRefresh || c.kind == kContinue) {
      // This seed exchange needs a genuine answer, so it has to run before a script is put on the
      // token path.
      ASSERT_EQ(connector->FetchAccessTokenFromDeviceTokenInternal(deviceToken, kDeviceId, seed),
                0);
      QISAccessTokenResponse parsed;
      connector->ParseQISFetchAccessTokenResponse(seed, parsed);
      // For the continue request the variable holds the access token, despite its name.
      refresh = c.kind == kRefresh ? parsed.refreshToken : parsed.accessToken;
    }
    const std::string code = identity_->IssueAuthorizationCode(
        testbed::DefaultIdentityUser().userId, testbed::kInstallerClient.id);
    // The path has to match the exchange that follows; a script on the other path would leave it
    // with the ordinary answer.
    identity_->Script(c.kind == kContinue ? testbed::kQisJumpTokenPath : testbed::kQisTokenPath,
                      c.answer);
    // Leaves the queue empty, so the events counted later can come only from this row's request.
    KvlIngestManager::CleanEventQ();
    const size_t linesBefore = Lines("QISConnector").size();

    // A value no answer contains, which shows whether the call emptied the text or never touched
    // it.
    std::string text = "stale";
    QISConnectorStatus status = -1;
    switch (c.kind) {
      case kDevice:
        status = connector->FetchAccessTokenFromDeviceTokenInternal(deviceToken, kDeviceId, text);
        break;
      case kRefresh:
        status = connector->FetchAccessTokenFromRefreshTokenInternal(refresh, text);
        break;
      case kCode:
        status = connector->FetchAccessTokenForAuthCodeInternal(code, text);
        break;
      case kContinue:
        status = connector->FetchContinueToken(refresh, testbed::kWebClient.id, "", "", "", text);
        break;
    }
    EXPECT_EQ(status, c.status);
    // The words in angle brackets pick a check; anything else, "stale" included, is the exact text
    // expected.
    const std::string expected = c.text;
    if (expected == "<answer>") {
      QISAccessTokenResponse parsed;
      EXPECT_EQ(connector->ParseQISFetchAccessTokenResponse(text, parsed), 0);
      EXPECT_FALSE(parsed.accessToken.empty());
    } else if (expected == "<body>") {
      EXPECT_EQ(text, c.answer.body);
    } else if (expected == "<retry>") {
      EXPECT_EQ(text, retryJson);
    } else {
      EXPECT_EQ(text, expected);
    }

    const std::vector<Json::Value> events = Events();
    // Has to stop the test on a mismatch, because events[0] is read next.
    ASSERT_EQ(events.size(), c.event ? 1u : 0u);
    if (c.event) {
      const Json::Value& event = events[0];
      EXPECT_EQ(event["event.subcategory"].asString(),
                c.kind == kContinue ? "GetQisContinueToken" : "GetQisAccessToken");
      EXPECT_EQ(event["env.api.name"].asString(),
                c.kind == kContinue ? "/qis/jumptoken/v1" : "/qis/token/v1");
      EXPECT_EQ(event["source.client_id"].asString(), testbed::kInstallerClient.id);
      EXPECT_EQ(event["user.service_code"].asString(), "openid|profile");
      EXPECT_EQ(event["event.error_code"].asString(),
                std::to_string(static_cast<int>(KvlCommonLib::MapQISConnectorStatus(c.status))));
      // With an empty debugId the first character is the terminating zero, and the event has to
      // say EMPTY. This is what proves the mixed-case row, since the search of the log line below
      // would also succeed if an id followed the label.
      EXPECT_EQ(event["event.context_guid"].asString(), *c.debugId ? c.debugId : "EMPTY");
    }
    // One response line per request, at Info only for request status 0.
    const auto lines = Lines("QISConnector");
    ASSERT_GT(lines.size(), linesBefore);
    const auto& last = lines.back();
    EXPECT_NE(last.message.find("LogHttpResponse"), std::string::npos) << last.message;
    EXPECT_EQ(last.level, c.status == 0 ? kLogLevelInfo : kLogLevelError) << last.message;
    EXPECT_NE(last.message.find(std::string("X-Debug-Id: ") + c.debugId), std::string::npos)
        << last.message;
    // Otherwise a script still in force could answer the next row's seed exchange.
    identity_->ClearScripts();
  }
}

TEST_F(QisConnectorTest, FailuresBeforeTheRequestSendNothing) {
  std::string text = "stale";
  auto incomplete = Connector("");
  EXPECT_EQ(incomplete->FetchAccessTokenFromDeviceTokenInternal(DeviceToken(), kDeviceId, text),
            kQisMissingInput);
  // The out text is emptied even though nothing was sent.
  EXPECT_EQ(text, "");
  EXPECT_EQ(incomplete->FetchAccessTokenFromRefreshTokenInternal("r", text), kQisMissingInput);
  EXPECT_EQ(incomplete->FetchAccessTokenForAuthCodeInternal("c", text), kQisMissingInput);
  // A connector may be made without a configuration; it reports missing input instead of reading
  // through the null pointer.
  QISConnector unset(nullptr);
  EXPECT_EQ(unset.FetchAccessTokenForAuthCodeInternal("c", text), kQisMissingInput);
  EXPECT_EQ(unset.GetConfig(), nullptr);

  auto connector = Connector();
  EXPECT_EQ(connector->FetchAccessTokenFromDeviceTokenInternal(DeviceToken(), "", text),
            kQisInternalFailure);
  EXPECT_EQ(TokenRequests(), 0u);
  const auto lines = Lines("QISConnector");
  // Five calls have failed by now, and only the one without a device id wrote a QISConnector line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].message, "Device ID not found in FetchAccessTokenFromDeviceTokenInternal");
}

TEST_F(QisConnectorTest, ThrottlingRefusesTheEleventhIdenticalExchangeOnlyWhenSwitchedOn) {
  Timing::SetScaleForTesting(1);  // the 30-second window must outlast the requests
  const std::string deviceToken = DeviceToken();
  std::string text;
  auto off = Connector();
  // Two more than the ten that throttling lets through, so an active count would have refused the
  // eleventh.
  for (int i = 0; i < 12; ++i)
    ASSERT_EQ(off->FetchAccessTokenFromDeviceTokenInternal(deviceToken, kDeviceId, text), 0);
  EXPECT_EQ(TokenRequests(), 12u);

  // Nothing was counted while it was off: the window starts with the first request now.
  auto on = Connector();
  on->SetThrottlingEnabled(true);
  // The same device token as before: had the twelve earlier requests been counted, the first of
  // these would already fail.
  for (int i = 0; i < 10; ++i)
    ASSERT_EQ(on->FetchAccessTokenFromDeviceTokenInternal(deviceToken, kDeviceId, text), 0) << i;
  text = "stale";
  EXPECT_EQ(on->FetchAccessTokenFromDeviceTokenInternal(deviceToken, kDeviceId, text),
            kQisThrottled);
  EXPECT_EQ(text, "");
  // 12 requests with throttling off plus 10 accepted ones; the refused eleventh did not reach the
  // server.
  EXPECT_EQ(TokenRequests(), 22u);
  const auto refused = Lines("KvlCommonLib");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_NE(refused[0].message.find(
                "ThrottleRequest : Error returned 41: Too many similar request for same request "
                "key: "),
            std::string::npos);

  // Another device token has a key of its own; emptying the map forgets the count.
  EXPECT_EQ(on->FetchAccessTokenFromDeviceTokenInternal(DeviceToken(), kDeviceId, text), 0);
  // Without this, the same exchange below would still fall inside the window and be refused.
  QISConnector::ClearThrottledRequestMap();
  EXPECT_EQ(on->FetchAccessTokenFromDeviceTokenInternal(deviceToken, kDeviceId, text), 0);
}

TEST_F(QisConnectorTest, ThroughAnAuthenticatingProxyWithStoredCredentials) {
  testing::ScopedKeychain keychain;
  InstallTransportServices();
  testsupport::TempDir dir;
  testbed::Tinyproxy proxy(dir.path(), "agent", "s3cret");
  proxy.Start();
  // The variable affects the whole process, so it is set only once the proxy has started and is
  // removed at the end of the test.
  setenv("https_proxy", proxy.url().c_str(), 1);

  const std::string deviceToken = DeviceToken();
  std::string text;
  auto connector = Connector();
  // No credentials are stored yet. The proxy turns the request away, and the count of 0 shows that
  // it never got to the identity service.
  EXPECT_EQ(connector->FetchAccessTokenFromDeviceTokenInternal(deviceToken, kDeviceId, text),
            kQisProxyAuthenticationRequired);
  EXPECT_EQ(TokenRequests(), 0u);

  StorageManagerPtr storage = KvlLibContext::GetInstance()->CreateStorageManager();
  ASSERT_NE(storage, nullptr);
  ASSERT_EQ(storage->SaveProxyCredentials("agent", "s3cret", true), 0);
  // The same connector now succeeds with no new set-up, so the stored credentials are looked up
  // for the request and not when the connector is made.
  EXPECT_EQ(connector->FetchAccessTokenFromDeviceTokenInternal(deviceToken, kDeviceId, text), 0);
  EXPECT_EQ(TokenRequests(), 1u);
  for (const auto& record : log_->Records())
    EXPECT_EQ(record.message.find("s3cret"), std::string::npos) << record.message;
  unsetenv("https_proxy");
}

TEST(QisConnectorParseTest, TokenAndContinueTokenAnswers) {
  QISConnector connector(nullptr);
  struct Case {
    const char* text;
    QISConnectorStatus status;
  };
  // An empty object is a success with nothing in it. Empty text gives 1, and text that is broken
  // JSON or holds some other JSON value gives 12.
  const Case cases[] = {{"{}", 0}, {"", 1}, {"[]", 12}, {"\"text\"", 12}, {"{", 12}, {"null", 12}};
  for (const Case& c : cases) {
    QISAccessTokenResponse response;
    // Shows that a failed parse leaves the caller's response alone, while a successful one
    // overwrites it, here with an empty token because {} has none.
    response.accessToken = "kept";
    EXPECT_EQ(connector.ParseQISFetchAccessTokenResponse(c.text, response), c.status) << c.text;
    EXPECT_EQ(response.accessToken, c.status == 0 ? "" : "kept") << c.text;
    std::string jump = "kept";
    EXPECT_EQ(connector.ParseQISFetchContinueTokenResponse(c.text, jump), c.status) << c.text;
    EXPECT_EQ(jump, c.status == 0 ? "" : "kept") << c.text;
  }

  QISAccessTokenResponse all;
  // Each member has a value of its own, so two fields swapped in the parser would show. The
  // unknown member "other" is ignored.
  ASSERT_EQ(connector.ParseQISFetchAccessTokenResponse(
                R"({"access_token":"at","refresh_token":"rt","error":"e","jump":"j",)"
                R"("expires_in":3600000,"redirect_uri":"r","userId":"u","authId":"a",)"
                R"("first_name":"f","last_name":"l","email":"m","countryCode":"c",)"
                R"("displayName":"d","account_type":"t","other":1})",
                all),
            0);
  const std::vector<std::string> fields = {all.accessToken, all.refreshToken,
                                           all.error,       all.jumpUrl,
                                           all.redirectUri, all.userId,
                                           all.authId,      all.firstName,
                                           all.lastName,    all.email,
                                           all.countryCode, all.displayName,
                                           all.accountType, std::to_string(all.expiresIn)};
  EXPECT_EQ(fields, (std::vector<std::string>{"at", "rt", "e", "j", "r", "u", "a", "f", "l", "m",
                                              "c", "d", "t", "3600000"}));

  // Mistyped members read as absent; the user id stands in for a missing authId.
  struct Typed {
    const char* text;
    const char* accessToken;
    uint64_t expiresIn;
    const char* authId;
  };
  // Only a whole, non-negative JSON number fills expiresIn: the string "3600", -5 and 1.5 read as
  // 0, while 18446744073709551615, the largest 64-bit value, comes through unchanged.
  const Typed typed[] = {
      {R"({"access_token":12345,"expires_in":"3600","userId":"u"})", "", 0, "u"},
      {R"({"access_token":"at","expires_in":-5,"userId":"u","authId":7})", "at", 0, "u"},
      {R"({"expires_in":1.5})", "", 0, ""},
      {R"({"expires_in":18446744073709551615})", "", UINT64_MAX, ""},
  };
  for (const Typed& t : typed) {
    QISAccessTokenResponse response;
    ASSERT_EQ(connector.ParseQISFetchAccessTokenResponse(t.text, response), 0) << t.text;
    EXPECT_EQ(response.accessToken, t.accessToken) << t.text;
    EXPECT_EQ(response.expiresIn, t.expiresIn) << t.text;
    EXPECT_EQ(response.authId, t.authId) << t.text;
  }
}

TEST(QisConnectorKeysTest, ErrorKeysAndRequestStatuses) {
  // 39 is also the result for text that has no mapping, empty text included. Case matters, so
  // access_denied gives 3 but Access_Denied falls to 39.
  const std::pair<const char*, QISConnectorStatus> keys[] = {
      {"invalid_credentials", 39},
      {"login_deny", 39},
      {"invalid_client", 19},
      {"invalid_grant", 20},
      {"unauthorized_client", 21},
      {"unsupported_response_type", 22},
      {"invalid_scope", 23},
      {"unsupported_grant_type", 24},
      {"invalid_request", 25},
      {"bad_request", 26},
      {"ride_TalvoID_acct_terms", 28},
      {"ride_TalvoID_acct_evs", 29},
      {"ride_TalvoID_acct_actreq", 30},
      {"ride_TalvoID_acct_disabled", 31},
      {"ride_TalvoID_subs_actreq", 32},
      {"ride_TalvoID_subs_no_sub", 33},
      {"ride_TalvoID_acct_password_update", 34},
      {"ride_TalvoID_acct_migrate", 35},
      {"ride_TalvoID_acct_dob_age", 36},
      {"access_denied_non_t1", 37},
      {"access_denied_t1", 38},
      {"access_denied", 3},
      {"Access_Denied", 39},
      {"", 39},
      {"server_error", 39},
  };
  for (const auto& [key, status] : keys)
    EXPECT_EQ(QISConnector::MapQISErrorCode(key), status) << key;

  // Numbers without a mapping, such as -1 and 99, end in 42. So does 15, which is why a 503
  // becomes a retry-later status only where the connector looks at the response code as well, as
  // FetchProfile does.
  const std::pair<HttpRequestStatus, QISConnectorStatus> statuses[] = {
      {1, 1},   {2, 6},   {3, 7},   {4, 7},   {5, 5},   {6, 8},   {7, 4},   {8, 9},   {9, 11},
      {10, 42}, {11, 42}, {12, 42}, {13, 42}, {14, 40}, {15, 42}, {16, 42}, {-1, 42}, {99, 42}};
  for (const auto& [request, status] : statuses)
    EXPECT_EQ(QISConnector::TranslateRequestStatus(request), status) << request;

  // Keys: bars around and between the parts, so parts cannot run into each other.
  EXPECT_EQ(QISConnector::BuildRequestKey({"ab", "c"}), QISConnector::HashText("|ab|c|"));
  // Without the bars both lists would join to "abc". With them the hashed texts are "|ab|c|" and
  // "|a|bc|".
  EXPECT_NE(QISConnector::BuildRequestKey({"ab", "c"}), QISConnector::BuildRequestKey({"a", "bc"}));
  EXPECT_EQ(QISConnector::HashText(""), "14695981039346656037");
}

TEST_F(QisConnectorTest, JumpWorkflowAndBrowserAddresses) {
  auto connector = Connector();
  std::string json = "kept";
  EXPECT_EQ(connector->BuildJumpUrlWorkflowJson("", "https://i/", json), kQisInvalidUrl);
  EXPECT_EQ(json, "kept");

  ASSERT_EQ(connector->BuildJumpUrlWorkflowJson("https://j/x", "https://i/", json), 0);
  // The comparison takes in the whole document: members in alphabetical order, no line breaks or
  // spaces between them, and a fixed instanceId.
  EXPECT_EQ(
      json,
      R"({"chainedWorkflow":false,"entryUrl":"https://j/x","id":"jump_url_handling_required",)"
      R"("initialContent":"Loading...","initialDimensions":{"height":600,"width":800},)"
      R"("instanceId":"c41ae83e-fb49-4159-8d3d-55ee830e4319","interceptUrl":"https://i/",)"
      R"("maxDimensions":{"height":600,"width":800},"minDimensions":{"height":600,)"
      R"("width":800},"retryOnAbort":false,"type":"EMBEDDED_BROWSER_WORKFLOW","version":"1"})");

  // A quote cannot break the document or add members.
  const std::string jump = R"(https://j/?a="b","id":"evil)";
  // The address holds quotes and what looks like a second id member. Read back, it has to come out
  // whole as the entry address, with the id unchanged.
  ASSERT_EQ(connector->BuildJumpUrlWorkflowJson(jump, "", json), 0);
  bool ok = false;
  const auto workflow = WorkflowEntity::Parse(json, ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(workflow->GetEntryUrl(), jump);
  EXPECT_EQ(workflow->GetId(), "jump_url_handling_required");
  EXPECT_EQ(workflow->GetInterceptUrl(), Origin() + "/");  // the sign-in redirect address + "/"
  EXPECT_EQ(json.find('\n'), std::string::npos);

  // Form escaping applies to the device id: the space becomes "+" and the slash %2f.
  EXPECT_EQ(connector->BuildDeviceAuthorizeUrl("dev ice/1"),
            Origin() +
                "/qis/authorize/v1?client_id=VandryInstaller_v1_0&response_type=device&device_id="
                "dev+ice%2f1&prompt=none");
  // The redirect address is the bare origin, without the slash that the intercept address above
  // gets.
  EXPECT_EQ(connector->BuildLogoutUrl(), Origin() +
                                             "/qis/logout/v1?client_id=VandryInstaller_v1_0"
                                             "&redirect_uri=" +
                                             Encoded(Origin()) + "&prompt=none");
}

}  // namespace
}  // namespace talvo::kvl::internal
