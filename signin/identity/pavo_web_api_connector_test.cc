/*
 * Drives the connector against local peers: the fixture's scripted server, a socket that never
 * answers, a port that refuses, and a raw peer that records the request text. The first test
 * crosses the four operations with eight outcomes and checks status, answer, request and event
 * together. The others pin down the header lists, the request id's path into log and event, and
 * the factory with the status table. Scripts, the event queue and the timing scale outlive a
 * single exchange, so the loops reset what their exact counts depend on.
 */
#include "signin/identity/pavo_web_api_connector.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/timing.h"
#include "platform/timing_testing.h"
#include "platform/unique_fd.h"
#include "signin/foundation/workflow_entity.h"
#include "signin/identity/kvl_lib_factory.h"
#include "signin/identity/testing/qis_test_support.h"

namespace talvo::kvl::internal {
namespace {

using namespace std::chrono_literals;

// Gives every test a token that the workflow double accepts; the last test shows that it turns
// down others.
class PavoConnectorTest : public testing::QisConnectorFixture {
 public:
  // Trades the fixture's device token for an access token over the identity connector. If the
  // fetch fails, the fatal assertion ends the set-up and the test body does not run with an empty
  // token.
  void SetUp() override {
    QisConnectorFixture::SetUp();
    std::string text;
    ASSERT_EQ(Connector()->FetchAccessTokenFromDeviceTokenInternal(DeviceToken(),
                                                                   testing::kDeviceId, text),
              0);
    QISAccessTokenResponse answer;
    Connector()->ParseQISFetchAccessTokenResponse(text, answer);
    access_ = answer.accessToken;
  }

  std::string access_;
};

enum class Operation { kErrorNotification, kManageAccount, kAlternateUser, kAdhoc };

// What each operation must show to the outside: its endpoint, the subcategory of its event and its
// fallback status. A new operation needs an enumerator, a row below and a case in Post.
struct OperationInfo {
  Operation operation;
  const char* path;
  const char* subcategory;
  PavoConnectorStatus otherFailure;
};

const OperationInfo kOperations[] = {
    {Operation::kErrorNotification, testbed::kWorkflowErrorNotificationPath, "GetErrorWF", 9},
    {Operation::kManageAccount, testbed::kWorkflowManageAccountPath, "GetManageAccountWF", 10},
    {Operation::kAlternateUser, testbed::kWorkflowAlternateUserPath, "GetAltSigninWF", 11},
    {Operation::kAdhoc, testbed::kWorkflowAdhocPath, "GetAdhocWF", 8},
};

// Lets the table loop call the operations alike. The alternate user operation takes no token, so
// it ignores that argument and passes the web client's id instead.
PavoConnectorStatus Post(PavoWebAPIConnector& connector, Operation operation,
                         const std::string& token, const std::string& body, std::string& answer) {
  switch (operation) {
    case Operation::kErrorNotification:
      return connector.PostErrorNotification(token, body, answer);
    case Operation::kManageAccount:
      return connector.PostManageAccount(token, body, answer);
    case Operation::kAlternateUser:
      return connector.PostAlternateUser(testbed::kWebClient.id, body, answer);
    case Operation::kAdhoc:
      return connector.PostAdhocWorkflow(token, body, answer);
  }
  // Reached by no enumerator. The expected status is never -1 once the table's marker is resolved,
  // so a forgotten case would fail the comparison.
  return -1;
}

// Runs 4 operations by 8 cases, 32 exchanges in all, each with a connector of its own.
TEST_F(PavoConnectorTest, OutcomesOfEveryOperation) {
  enum class Peer { kServer, kSilent, kRefusing };
  struct Case {
    const char* name;
    testbed::ScriptedAnswer answer;
    Peer peer;
    PavoConnectorStatus status;  // -1: the operation's other-failure code
    bool event;
  };
  // 204 and 500 both end in the operation's fallback status, but only 500 sends an event. The two
  // cases without an answer send one as well, since their HTTP code is neither 200 nor 204.
  const Case cases[] = {
      {"200", {}, Peer::kServer, 0, false},
      {"204", {.status = 204}, Peer::kServer, -1, false},
      {"401", {.status = 401, .body = R"({"error":"invalid_token"})"}, Peer::kServer, 2, true},
      {"407", {.status = 407}, Peer::kServer, 5, true},
      {"400", {.status = 400, .body = R"({"error":"bad_request"})"}, Peer::kServer, 4, true},
      {"500", {.status = 500}, Peer::kServer, -1, true},
      {"time-out", {}, Peer::kSilent, 6, true},
      {"refused", {}, Peer::kRefusing, 6, true},
  };
  // A peer that takes connections and never says a word, not even its part of
  // the handshake: the time-out's limit races no work of the exchange (a
  // server that held its answer had to be reached first, and on a loaded
  // machine under a sanitizer that once took longer than the limit).
  platform::UniqueFd silent(socket(AF_INET, SOCK_STREAM, 0));
  // The port stays zero, so the system picks a free one at bind; getsockname below reads it back
  // for the URL.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(silent.get(), reinterpret_cast<sockaddr*>(&address), length), 0);
  // Nothing calls accept: the system completes the TCP connections from the backlog by itself, so
  // a client connects and then waits for a handshake that never comes. A backlog of 16 leaves room
  // for the four silent cases, one per operation.
  ASSERT_EQ(listen(silent.get(), 16), 0);
  ASSERT_EQ(getsockname(silent.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string silentOrigin = "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  const std::string body = R"({"kvlAppId":"TestApp"})";
  for (const OperationInfo& op : kOperations) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(op.subcategory) + " " + c.name);
      // Only the time-out waits out the limit, with nothing to do before it; the others keep the
      // fixture's generous one.
      if (c.peer == Peer::kSilent)
        platform::SetUnstretchedTimingScaleForTesting(0.02);
      else
        platform::Timing::SetScaleForTesting(0.25);
      // A script left from the previous round must not answer this one.
      workflow_->ClearScripts();
      if (c.peer == Peer::kServer)
        workflow_->Script(op.path, c.answer);
      // Drops earlier events, so that the count below, 0 or 1, belongs to this exchange alone.
      KvlIngestManager::CleanEventQ();
      // The base URL alone decides which peer is met. The refusing case counts on nothing
      // listening on port 1 of the loopback.
      const std::string origin = c.peer == Peer::kServer   ? Origin()
                                 : c.peer == Peer::kSilent ? silentOrigin
                                                           : "https://127.0.0.1:1";
      PavoWebAPIConnector connector(std::make_unique<std::string>(origin));
      // The server's record grows from case to case, so the check below compares the difference:
      // one more request for a server case, none for the silent and refusing ones.
      const size_t sent = server_.RequestsTo(op.path).size();
      std::string answer = "kept";
      const PavoConnectorStatus status = Post(connector, op.operation, access_, body, answer);
      // Resolves the marker: for manage account, the 500 case expects 10 and the 401 case expects
      // 2.
      EXPECT_EQ(status, c.status == -1 ? op.otherFailure : c.status);
      if (status == 0) {
        // The 200 case scripts a default answer, which the double fills with a workflow document.
        // Parsing it proves that the body arrived whole.
        bool ok = false;
        const auto workflow = WorkflowEntity::Parse(answer, ok);
        ASSERT_NE(workflow, nullptr) << answer;
        EXPECT_EQ(workflow->GetEntryUrl(), Origin() + testbed::kWorkflowPagePath +
                                               workflow->GetId());  // the double's document
      } else {
        EXPECT_EQ(answer, "kept");  // written only on success
      }
      const auto requests = server_.RequestsTo(op.path);
      ASSERT_EQ(requests.size(), sent + (c.peer == Peer::kServer ? 1 : 0));
      if (c.peer == Peer::kServer) {
        EXPECT_EQ(requests.back().body, body);
      }
      const std::vector<Json::Value> events = Events();
      ASSERT_EQ(events.size(), c.event ? 1u : 0u);
      if (c.event) {
        EXPECT_EQ(events[0]["event.subcategory"].asString(), op.subcategory);
        EXPECT_EQ(events[0]["event.error_code"].asString(), "232");
        // The event names the path without the base URL, which is why it can be compared with the
        // table's path even for the silent and refusing peers.
        EXPECT_EQ(events[0]["env.api.name"].asString(), op.path);
        // This is the configured client even for the alternate user operation, whose request
        // carried the web client's id: the event takes its id from the app configuration, not from
        // the headers.
        EXPECT_EQ(events[0]["source.client_id"].asString(), testbed::kInstallerClient.id);
      }
    }
  }
}

// Checks the lists first as the builders return them, then what reaches a peer, since an empty
// value or a missing token can make a difference only visible there.
TEST_F(PavoConnectorTest, HeaderListsInOrder) {
  PavoWebAPIConnector connector(std::make_unique<std::string>(Origin()));
  // Reduces a request to its header names, so that one comparison covers presence, order and
  // duplicates.
  auto names = [](const PavoRequest& request) {
    std::vector<std::string> list;
    for (const auto& [name, value] : request.headers)
      list.push_back(name);
    return list;
  };
  const std::vector<std::string> common = {"X-Api-Key", "X-Request-Id", "Content-Type",
                                           "Accept",    "X-Session-Id", "User-Agent"};
  std::vector<std::string> authorised = common;
  // The longer lists are derived from the common one: Authorization goes in front and
  // "x-user-token" at the end. A change to the common headers then needs an edit in one place,
  // besides the indexes used below.
  authorised.insert(authorised.begin(), "Authorization");
  std::vector<std::string> adhoc = authorised;
  adhoc.push_back("x-user-token");
  std::vector<std::string> adhocCommon = common;
  adhocCommon.push_back("x-user-token");

  EXPECT_EQ(names(connector.BuildErrorNotificationRequest(access_)), authorised);
  EXPECT_EQ(names(connector.BuildErrorNotificationRequest("")), common);
  EXPECT_EQ(names(connector.BuildManageAccountRequest(access_)), authorised);
  EXPECT_EQ(names(connector.BuildAlternateUserRequest(testbed::kWebClient.id)), common);
  EXPECT_EQ(names(connector.BuildAdhocWorkflowRequest(access_)), adhoc);
  EXPECT_EQ(names(connector.BuildAdhocWorkflowRequest("")), adhocCommon);

  // The indexes follow the authorised order: 0 Authorization, 1 X-Api-Key, 2 X-Request-Id, 3
  // Content-Type. In the common list, used for the alternate user below, X-Api-Key moves up to 0.
  const PavoRequest authorisedRequest = connector.BuildManageAccountRequest(access_);
  EXPECT_EQ(authorisedRequest.headers[0].second, "Bearer " + access_);
  EXPECT_EQ(authorisedRequest.headers[1].second, testbed::kInstallerClient.id);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(authorisedRequest.headers[2].second.rfind("Req-Id-", 0), 0u);
  EXPECT_EQ(authorisedRequest.headers[3].second, "application/json");
  EXPECT_EQ(connector.BuildAlternateUserRequest(testbed::kWebClient.id).headers[0].second,
            testbed::kWebClient.id);
  EXPECT_EQ(connector.BuildAdhocWorkflowRequest("").headers.back().second, "");

  // On the wire: no Authorization without a token, an empty x-user-token, the caller's client.
  std::string answer;
  ASSERT_EQ(connector.PostErrorNotification("", "{}", answer), 0);
  EXPECT_FALSE(server_.RequestsTo(testbed::kWorkflowErrorNotificationPath)
                   .back()
                   .has_header("Authorization"));
  ASSERT_EQ(connector.PostAdhocWorkflow("", "{}", answer), 0);
  EXPECT_FALSE(server_.RequestsTo(testbed::kWorkflowAdhocPath).back().has_header("Authorization"));
  {
    // The empty "x-user-token" goes out with no value. A raw peer shows it: the test server's
    // HTTP library drops header lines without a value when it reads them.
    testsupport::RawPeer peer("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}");
    // The peer's fixed answer is no workflow document, yet the call succeeds and hands back "{}":
    // the connector does not read the body.
    PavoWebAPIConnector raw(std::make_unique<std::string>(peer.url("")));
    ASSERT_EQ(raw.PostAdhocWorkflow("", "{}", answer), 0);
    EXPECT_EQ(answer, "{}");
    const std::string sent = peer.request();
    // The line breaks on both sides pin the whole header line, so a value or even a space after
    // the colon would fail.
    EXPECT_NE(sent.find("\r\nx-user-token:\r\n"), std::string::npos) << sent;
    EXPECT_EQ(sent.find("Authorization"), std::string::npos) << sent;
  }
  // With a token the same value travels twice: bare in "x-user-token" and behind "Bearer " in
  // Authorization.
  ASSERT_EQ(connector.PostAdhocWorkflow(access_, "{}", answer), 0);
  const auto adhocSent = server_.RequestsTo(testbed::kWorkflowAdhocPath).back();
  EXPECT_EQ(adhocSent.header("x-user-token"), access_);
  EXPECT_EQ(adhocSent.header("Authorization"), "Bearer " + access_);
  ASSERT_EQ(connector.PostAlternateUser(testbed::kWebClient.id, "{}", answer), 0);
  const auto alternate = server_.RequestsTo(testbed::kWorkflowAlternateUserPath).back();
  EXPECT_EQ(alternate.header("X-Api-Key"), testbed::kWebClient.id);
  EXPECT_FALSE(alternate.has_header("Authorization"));
  ASSERT_EQ(connector.PostManageAccount(access_, "{}", answer), 0);
  EXPECT_EQ(server_.RequestsTo(testbed::kWorkflowManageAccountPath).back().header("Authorization"),
            "Bearer " + access_);
}

// Answers with each spelling of the header in turn and follows the id into the log line and the
// event's context.
TEST_F(PavoConnectorTest, OnlyTheLowerCaseRequestIdIsLogged) {
  PavoWebAPIConnector connector(std::make_unique<std::string>(Origin()));
  const struct {
    testbed::Headers headers;
    const char* logged;
    const char* context;
  } cases[] = {
      {{{"x-request-id", "rid-1"}}, "X-Request-Id: rid-1", "rid-1"},
      {{{"X-Request-Id", "rid-2"}}, "X-Request-Id: ", "EMPTY"},
  };
  for (const auto& c : cases) {
    KvlIngestManager::CleanEventQ();
    // The status has to be a failure such as 500, because a 200 or 204 sends no event to check;
    // the result is then 9, the fallback of the error notification.
    workflow_->Script(testbed::kWorkflowErrorNotificationPath,
                      {.status = 500, .headers = c.headers});
    std::string answer;
    EXPECT_EQ(connector.PostErrorNotification(access_, "{}", answer), 9);
    const auto lines = Lines("PavoWebAPIConnector");
    // The log keeps the lines of earlier rounds, so the last one belongs to this exchange. The
    // assertion above it keeps back() off an empty list.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().message, c.logged);
    const std::vector<Json::Value> events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["event.context_guid"].asString(), c.context);
  }
  // Nothing else of a request reaches the log.
  for (const auto& record : log_->Records())
    EXPECT_EQ(record.message.find(access_), std::string::npos) << record.message;
}

// Covers the path that production code takes to a connector, then the request statuses that the
// exchanges above do not all produce.
TEST_F(PavoConnectorTest, MadeByTheFactoryWithTheConfiguredHost) {
  auto connector = KvlLibFactory::CreatePavoWebAPIConnector(KvlLibContext::GetInstance());
  ASSERT_NE(connector->GetSettings(), nullptr);
  EXPECT_EQ(*connector->GetSettings(), Origin());
  std::string answer;
  EXPECT_EQ(connector->PostAlternateUser(testbed::kWebClient.id, "{}", answer), 0);
  // A refused bearer token.
  EXPECT_EQ(connector->PostManageAccount("not-a-token", "{}", answer), 2);
  // Pairs of request status and expected result, with 8 as the fallback. Statuses 5, 14, 15, 16
  // and 99 have no case in MapOutcome and so give 8. Status 0 is absent because its result depends
  // on the HTTP code.
  const std::pair<int32_t, PavoConnectorStatus> statuses[] = {
      {1, 4},  {2, 4},  {3, 6},  {4, 6},  {5, 8},  {6, 6},  {7, 6},  {8, 5}, {9, 2},
      {10, 4}, {11, 4}, {12, 4}, {13, 6}, {14, 8}, {15, 8}, {16, 8}, {99, 8}};
  // The HTTP code of -1 matches no case, so a result other than the fallback can come only from
  // the request status.
  for (const auto& [requestStatus, result] : statuses)
    EXPECT_EQ(PavoWebAPIConnector::MapOutcome(requestStatus, -1, 8), result) << requestStatus;
}

}  // namespace
}  // namespace talvo::kvl::internal
