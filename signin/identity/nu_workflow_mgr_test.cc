/*
 * Runs the workflow manager against scripted test servers and checks what it sends, what it
 * returns and how often it asks. The fixture stores a principal and caches an access token through
 * its own identity connector, and the managers under test then find that token as cached. Request
 * bodies are compared as exact text with JSON templates filled in for this machine and a pinned
 * clock. Other tests script a refusal or failure for the next request and compare request counts
 * before and after. The last test checks the status tables at their edges without a server.
 */
#include "signin/identity/nu_workflow_mgr.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "signin/foundation/kvl_constants.h"
#include "signin/foundation/secure_clock.h"
#include "signin/foundation/signin_os_utils.h"
#include "signin/foundation/workflow_entity.h"
#include "signin/identity/testing/stored_principal_support.h"

namespace talvo::kvl::internal {
namespace {

// Must match the "currentTimestamp" number written out in kDevice.
constexpr uint64_t kPinnedTime = 1'700'000'000'123;

// Reads the principal through FixedPrincipalManager.
class FixedPrincipalWorkflowMgr : public NUWorkflowMgr {
 public:
  using NUWorkflowMgr::NUWorkflowMgr;

 protected:
  // Manage account is the request that reads through this override; GetDeviceTokenAndIdentifier
  // still uses the record's own manager.
  std::unique_ptr<IUserPrincipalMgr> CreateUserPrincipalManager() const override {
    return std::make_unique<testing::FixedPrincipalManager>("");
  }
};

// Adds to the stored-principal fixture a manager factory, a way to fill the token cache, and the
// template expansion for expected bodies.
class NUWorkflowMgrTest : public testing::StoredPrincipalFixture {
 public:
  // Each call makes a new manager with a new record, so it sees the context as it is at that
  // moment.
  std::unique_ptr<NUWorkflowMgr> Manager() const {
    return KvlLibFactory::CreateNUWorkflowMgr(KvlLibContext::GetInstance());
  }

  // An access token of the stored principal, kept in the identity connector's maps.
  std::string CacheAccessToken(const std::string& deviceToken) const {
    // The fetch returns the raw answer and the parse extracts the token. This goes through the
    // token endpoint, so tests that compare TokenRequests take their starting count after calling
    // it.
    std::string text;
    EXPECT_EQ(
        Connector()->FetchAccessTokenFromDeviceToken(deviceToken, testing::kDeviceId, text, false),
        0);
    QISAccessTokenResponse answer;
    Connector()->ParseQISFetchAccessTokenResponse(text, answer);
    return answer.accessToken;
  }

  // `from` is a count taken earlier from the same growing list, so it cannot lie past the end.
  static std::vector<testbed::RecordedRequest> Since(
      const std::vector<testbed::RecordedRequest>& all, size_t from) {
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
  }

  // `text` with the values of the moment and of this machine put in for their
  // names, read as JSON and written as the library writes it.
  static std::string Expected(std::string text,
                              const std::function<void(Json::Value&)>& change = nullptr) {
    KvlLibContext* context = KvlLibContext::GetInstance();
    std::string localTime, browser;
    // Read at the time of the call, so the clock has to be pinned for this text to equal the one
    // in the request.
    SecureClock::GetLocalTimestamp(localTime);
    OSUtils::GetEmbeddedBrowserVersion(browser);
    const std::map<std::string, std::string> values = {{"$DEVICE", context->GetDeviceId()},
                                                       {"$OSUSER", context->GetOsUserId()},
                                                       {"$MACHINE", context->GetMachineName()},
                                                       {"$DATE", localTime},
                                                       {"$BROWSER", browser},
                                                       {"$CLIENT", testbed::kInstallerClient.id}};
    // Values go into the raw JSON text unescaped, so they must be valid inside a JSON string. No
    // name may be the beginning of another, or the shorter one would be replaced inside the
    // longer.
    for (const auto& [name, value] : values) {
      for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at))
        text.replace(at, name.size(), value);
    }
    // Parsing and writing again removes the template's own spacing and member order, so the result
    // can be compared with the sent body character by character.
    Json::Value root;
    EXPECT_TRUE(ParseJsonText(text, root)) << text;
    // Applied to the parsed tree, so a member that itself holds JSON text needs no hand escaping
    // in the template.
    if (change)
      change(root);
    return WriteJsonText(root);
  }
};

// The object is left open on purpose: tests close it with a brace or first append the launch
// members.
constexpr char kApp[] = R"("appDetails": {"kvlAppId": "TestApp", "kvlAppVersion": "1.0",
    "kvlLibRuntimeMode": "test", "kvlLibVersion": "1.27.0.11", "locale": "de_DE",
    "appNameForLocale": "App", "appVersionForLocale": "1.0")";
// Left open in the same way, so the ad-hoc case can append "accessToken" and "params" before
// closing it.
constexpr char kDevice[] = R"("deviceDetails": {"deviceId": "$DEVICE", "osUserId": "$OSUSER",
    "deviceName": "$MACHINE", "osName": "MAC", "osVersion": "12.6.1",
    "currentTimestamp": 1700000000123, "embeddedBrowserVersion": "$BROWSER",
    "currentDate": "$DATE")";

// Compares the full body of all four requests, so an added, missing or renamed member fails here.
TEST_F(NUWorkflowMgrTest, RequestBodies) {
  // Pinned before the first request, since each body takes its own moment when it is built.
  SecureClock::PinForTesting(kPinnedTime);
  const std::string deviceToken = StorePrincipal();
  const std::string access = CacheAccessToken(deviceToken);
  auto manager = Manager();
  // Returns the body of the latest request to a path, so it must be called right after the request
  // it checks.
  auto sent = [this](const char* path) { return server_.RequestsTo(path).back().body; };
  std::string workflow;

  ASSERT_EQ(manager->GetManageAccountWorkflow(workflow), KvlStatusCode::Success);
  EXPECT_EQ(sent(testbed::kWorkflowManageAccountPath),
            Expected(std::string("{") + kApp + "}, " + kDevice + "}}"));

  // The quotes in the message show that caller text is escaped by the JSON writer. The expected
  // device part is spelled out because the short form lacks two members of kDevice.
  ASSERT_EQ(manager->GetErrorNotificationWorkflow("214", "GetLatestSP:Error \"x\"", workflow), 0);
  EXPECT_EQ(sent(testbed::kWorkflowErrorNotificationPath), Expected(std::string("{") + kApp + R"(},
      "deviceDetails": {"deviceId": "$DEVICE", "osUserId": "$OSUSER", "deviceName": "$MACHINE",
        "osName": "MAC", "osVersion": "12.6.1", "currentDate": "$DATE"},
      "errorDetails": {"errorCode": "214", "errorMessage": "GetLatestSP:Error \"x\""}})"));

  // Appended for the alternate-user and ad-hoc bodies, the two that carry the launch state and
  // profile scope.
  const std::string launch = R"(, "kvlAppLaunchState": "WORKFLOW_STATE", "kvlAppProfileScope": "")";
  // The client and scope passed in appear in "authDetails", not those of the record.
  ASSERT_EQ(manager->GetAlternateUserWorkflow(testbed::kWebClient.id, "web,scope", workflow), 0);
  EXPECT_EQ(sent(testbed::kWorkflowAlternateUserPath),
            Expected(std::string("{") + kApp + launch + "}, " + kDevice + R"(},
      "authDetails": {"qisClientId": "VandryInstallerWeb_v1_0", "qisScope": "web,scope"}})"));

  // The "accessToken" parameter is there to be replaced by the real token, and the parameters are
  // listed out of order.
  AdhocWorkflowRequest adhoc{.id = "wf-7",
                             .version = "3",
                             .tokenKind = 3,
                             .token = access,
                             .params = {{"b", "2"}, {"accessToken", "overwritten"}, {"a", "1"}}};
  ASSERT_EQ(manager->GetAdhocWorkflow(adhoc, workflow), 0);
  // "params" is a JSON string holding an object written the same way.
  Json::Value params;
  ASSERT_TRUE(ParseJsonText(R"({"a": "1", "b": "2", "accessToken": ")" + access + "\"}", params));
  // "$PARAMS" is not among the names Expected replaces; it stays in the text until the callback
  // below sets the member.
  EXPECT_EQ(sent(testbed::kWorkflowAdhocPath),
            Expected(std::string("{") + kApp + launch + "}, " + kDevice + R"(, "accessToken": ")" +
                         access + R"(", "params": "$PARAMS"},
      "authDetails": {"qisClientId": "$CLIENT", "qisScope": "openid,profile",
        "qisDeviceId": "$DEVICE"},
      "workflowResult": {"id": "wf-7", "version": "3", "type": "EMBEDDED_BROWSER_AUTH_WORKFLOW",
        "instanceId": "somejunk", "response": "somejunk"}})",
                     [&](Json::Value& root) {
                       root["deviceDetails"]["params"] = WriteJsonText(params);
                     }));
  // The pin is static state, so it is released for the tests that follow.
  SecureClock::PinForTesting(std::nullopt);
}

// Follows one token to the three places it may appear: the request headers, the body's
// "accessToken" members and "qisDeviceId".
TEST_F(NUWorkflowMgrTest, AdhocTokenKinds) {
  const std::string access = CacheAccessToken(StorePrincipal());
  const std::string deviceId = KvlLibContext::GetInstance()->GetDeviceId();
  struct Case {
    int32_t kind;
    bool isAccessToken;
    std::string token;
    bool bearer;             // Authorization and "x-user-token" carry the token
    std::string bodyAccess;  // deviceDetails "accessToken" and the one in "params"
    std::string qisDeviceId;
  };
  // Kind 1 with the flag puts the token in the headers and leaves the body's member empty, while
  // kind 3 fills both. Kind 2 with an empty token falls back to the machine's device id, and kind
  // 0 ignores its token.
  const Case cases[] = {
      {1, true, access, true, "", deviceId},
      {1, false, "qis-device-9", false, "", "qis-device-9"},
      {2, false, "qis-device-9", false, "", "qis-device-9"},
      {2, false, "", false, "", deviceId},
      {3, false, access, true, access, deviceId},
      {0, true, access, false, "", deviceId},
  };
  auto manager = Manager();
  for (const Case& c : cases) {
    // Names the failing row by kind, flag and the first 12 characters of its token.
    SCOPED_TRACE(std::to_string(c.kind) + (c.isAccessToken ? " flag" : "") + " '" +
                 c.token.substr(0, 12) + "'");
    std::string workflow;
    ASSERT_EQ(manager->GetAdhocWorkflow({.id = "wf",
                                         .version = "1",
                                         .tokenKind = c.kind,
                                         .token = c.token,
                                         .isAccessToken = c.isAccessToken,
                                         .params = {{"k", "v"}}},
                                        workflow),
              0);
    bool ok = false;
    EXPECT_NE(WorkflowEntity::Parse(workflow, ok), nullptr);
    const testbed::RecordedRequest sent = server_.RequestsTo(testbed::kWorkflowAdhocPath).back();
    EXPECT_EQ(sent.header("Authorization"), c.bearer ? "Bearer " + access : "");
    // The test server reads an empty header as absent; the connector's test shows it on the
    // wire.
    EXPECT_EQ(sent.header("x-user-token"), c.bearer ? access : "");
    Json::Value body, params;
    ASSERT_TRUE(ParseJsonText(sent.body, body));
    EXPECT_EQ(body["deviceDetails"]["accessToken"], c.bodyAccess);
    // Checks that the parameters travel as JSON text, not as a nested object, before parsing them
    // a second time.
    ASSERT_TRUE(body["deviceDetails"]["params"].isString());
    ASSERT_TRUE(ParseJsonText(body["deviceDetails"]["params"].asString(), params));
    EXPECT_EQ(params["accessToken"], c.bodyAccess);
    EXPECT_EQ(params["k"], "v");
    EXPECT_EQ(body["authDetails"]["qisDeviceId"], c.qisDeviceId);
  }
}

// Without a principal the notification is still posted, with no Authorization header and no token
// request.
TEST_F(NUWorkflowMgrTest, ErrorNotificationWithNobodySignedIn) {
  auto manager = Manager();
  std::string workflow = "kept";
  ASSERT_EQ(manager->GetErrorNotificationWorkflow("103", "GetLatestSP:x", workflow), 0);
  bool ok = false;
  const auto page = WorkflowEntity::Parse(workflow, ok);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->GetId(), "error_notification");
  const auto sent = server_.RequestsTo(testbed::kWorkflowErrorNotificationPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].has_header("Authorization"));
  EXPECT_EQ(TokenRequests(), 0u);

  // A failure leaves the caller's text alone.
  workflow_->Script(testbed::kWorkflowErrorNotificationPath, {.status = 500});
  // Set again because the successful call above replaced the text with the page.
  workflow = "kept";
  // The scripted 500 comes back as fetch status 6.
  EXPECT_EQ(manager->GetErrorNotificationWorkflow("103", "GetLatestSP:x", workflow), 6);
  EXPECT_EQ(workflow, "kept");
}

// Covers the rule that a cached token earns one repeat and a newly fetched one earns none.
TEST_F(NUWorkflowMgrTest, RefusedTokenRepeatedOnceWithAFreshOne) {
  const std::string deviceToken = StorePrincipal();
  const std::string cached = CacheAccessToken(deviceToken);
  const testbed::ScriptedAnswer refused{.status = 401, .body = R"({"error":"invalid_token"})"};
  auto manager = Manager();
  std::string workflow;

  // A cached token refused: one fresh fetch, one second POST with the new token.
  size_t posts = server_.RequestsTo(testbed::kWorkflowErrorNotificationPath).size();
  // Counted after the cached token was fetched, so the difference below is the manager's own
  // fetching.
  size_t tokens = TokenRequests();
  workflow_->Script(testbed::kWorkflowErrorNotificationPath, refused);
  // The scripted refusal answers one request, so the second post gets the server's normal page and
  // the call succeeds.
  EXPECT_EQ(manager->GetErrorNotificationWorkflow("214", "x", workflow), 0);
  auto sent = Since(server_.RequestsTo(testbed::kWorkflowErrorNotificationPath), posts);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(TokenRequests(), tokens + 1);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer " + cached);
  // The second post must carry another token, and the next check rules out that it differs merely
  // by being absent.
  EXPECT_NE(sent[1].header("Authorization"), sent[0].header("Authorization"));
  EXPECT_FALSE(sent[1].header("Authorization").empty());

  // The same for manage account.
  posts = server_.RequestsTo(testbed::kWorkflowManageAccountPath).size();
  tokens = TokenRequests();
  workflow_->Script(testbed::kWorkflowManageAccountPath, refused);
  EXPECT_EQ(manager->GetManageAccountWorkflow(workflow), KvlStatusCode::Success);
  EXPECT_EQ(server_.RequestsTo(testbed::kWorkflowManageAccountPath).size(), posts + 2);
  EXPECT_EQ(TokenRequests(), tokens + 1);

  // A fresh token refused is not repeated.
  Connector()->ClearCaches();
  // With the caches cleared the manager has to fetch a token first, so the refusal meets a fresh
  // one: one post, and status 2.
  posts = server_.RequestsTo(testbed::kWorkflowErrorNotificationPath).size();
  workflow_->Script(testbed::kWorkflowErrorNotificationPath, refused);
  EXPECT_EQ(manager->GetErrorNotificationWorkflow("214", "x", workflow), 2);
  EXPECT_EQ(server_.RequestsTo(testbed::kWorkflowErrorNotificationPath).size(), posts + 1);
}

// A refused cached token would normally be repeated; here both requests must stop after one post
// and without a token fetch.
TEST_F(NUWorkflowMgrTest, NoRepeatWhileShuttingDown) {
  CacheAccessToken(StorePrincipal());
  auto manager = Manager();
  // Set after the manager was made, so the test also shows that the state is read during the
  // request.
  SetLibraryState(kShutdownState, true);
  const testbed::ScriptedAnswer refused{.status = 401, .body = R"({"error":"invalid_token"})"};
  const size_t tokens = TokenRequests();
  std::string workflow;
  workflow_->Script(testbed::kWorkflowErrorNotificationPath, refused);
  EXPECT_EQ(manager->GetErrorNotificationWorkflow("214", "x", workflow), 2);
  EXPECT_EQ(server_.RequestsTo(testbed::kWorkflowErrorNotificationPath).size(), 1u);
  workflow_->Script(testbed::kWorkflowManageAccountPath, refused);
  // The same refusal that error notification reports as 2 comes back as a library status here.
  EXPECT_EQ(manager->GetManageAccountWorkflow(workflow), KvlStatusCode::UnauthorisedServerCall);
  EXPECT_EQ(server_.RequestsTo(testbed::kWorkflowManageAccountPath).size(), 1u);
  EXPECT_EQ(TokenRequests(), tokens);
}

// Walks through the ways manage account can end, in an order where each step relies on the state
// left by the one before.
TEST_F(NUWorkflowMgrTest, ManageAccountOutcomes) {
  std::string workflow = "kept";
  // Nobody stored: the read's status through the principal table.
  EXPECT_EQ(Manager()->GetManageAccountWorkflow(workflow), KvlStatusCode::PrincipalNotFound);
  // The text is cleared even though the call failed before any request.
  EXPECT_EQ(workflow, "");

  // A principal without a device token: nothing to show.
  workflow = "kept";
  FixedPrincipalWorkflowMgr empty(
      KvlLibFactory::BuildWorkflowRequestParams(KvlLibContext::GetInstance()));
  EXPECT_EQ(empty.GetManageAccountWorkflow(workflow), KvlStatusCode::Success);
  EXPECT_EQ(workflow, "");
  // The call returned before building or posting anything.
  EXPECT_TRUE(server_.RequestsTo(testbed::kWorkflowManageAccountPath).empty());

  // The identity service asks for its own page: its workflow and 233.
  const std::string deviceToken = StorePrincipal();
  // Scripted for one token request, so the later success case gets a normal token answer.
  identity_->Script(
      testbed::kQisTokenPath,
      {.status = 400, .body = R"({"error":"ride_TalvoID_acct_terms","jump":"https://j/terms"})"});
  EXPECT_EQ(Manager()->GetManageAccountWorkflow(workflow), KvlStatusCode::ErrorFetchingJumpToken);
  bool ok = false;
  const auto jump = WorkflowEntity::Parse(workflow, ok);
  ASSERT_NE(jump, nullptr) << workflow;
  EXPECT_EQ(jump->GetEntryUrl(), "https://j/terms");
  // The page came from the identity service, so the workflow service was not asked.
  EXPECT_TRUE(server_.RequestsTo(testbed::kWorkflowManageAccountPath).empty());

  // Success.
  EXPECT_EQ(Manager()->GetManageAccountWorkflow(workflow), KvlStatusCode::Success);
  // The workflow service's answer reaches the caller as a document that parses.
  const auto page = WorkflowEntity::Parse(workflow, ok);
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->GetId(), "manage_account");

  // The device token refused: the user is signed out locally and 220.
  Connector()->ClearCaches();
  // The caches were cleared first because a cached access token would be used without presenting
  // the device token, and the revocation would go unnoticed.
  identity_->RevokeDeviceToken(deviceToken);
  EXPECT_EQ(Invalidations(), 0u);
  EXPECT_EQ(Manager()->GetManageAccountWorkflow(workflow), KvlStatusCode::InvalidDeviceToken);
  EXPECT_EQ(Invalidations(), 1u);
  // The same read status that a missing principal gives, which the principal table turns into 218.
  EXPECT_EQ(StoredPrincipalStatus(), 6);
  EXPECT_EQ(workflow, "");
}

// Checks each mapping at the borders of its groups and just outside its range.
TEST_F(NUWorkflowMgrTest, StatusTables) {
  // 11 is the last table entry and 12 the first value past it; both give 6, as do 255 and -1.
  const std::pair<int32_t, WorkflowFetchStatus> pavo[] = {
      {0, 0}, {1, 6}, {2, 2}, {5, 3}, {6, 27}, {7, 5}, {11, 6}, {12, 6}, {255, 6}, {-1, 6}};
  for (const auto& [in, out] : pavo)
    EXPECT_EQ(MapPavoResultToFetchStatus(in), out) << in;
  // The pairs around 17 and 18 and around 41, 42 and 43 pin the places where the group changes.
  const std::pair<int32_t, WorkflowFetchStatus> qis[] = {
      {0, 0},  {1, 28},  {2, 1},   {5, 1},  {6, 28}, {7, 27},  {9, 3},  {10, 27},
      {11, 2}, {12, 30}, {17, 30}, {18, 7}, {41, 7}, {42, 30}, {43, 7}, {-1, 7}};
  for (const auto& [in, out] : qis)
    EXPECT_EQ(MapQisResultToFetchStatus(in), out) << in;
  // 12 and -1 lie outside the table and give 501, the number of InternalError.
  const std::pair<int32_t, int32_t> principal[] = {{0, 0},   {1, 240},  {3, 237},  {5, 238},
                                                   {6, 218}, {11, 103}, {12, 501}, {-1, 501}};
  for (const auto& [in, out] : principal)
    EXPECT_EQ(static_cast<int32_t>(MapPrincipalStatusToKvlStatus(in)), out) << in;
  // What callers of manage account see of the fetch statuses.
  EXPECT_EQ(MapPavoStatusToKvlStatus(MapQisResultToFetchStatus(7)), KvlStatusCode::NetworkError);
  EXPECT_EQ(MapPavoStatusToKvlStatus(MapQisResultToFetchStatus(42)), KvlStatusCode::GenericFailure);
}

}  // namespace
}  // namespace talvo::kvl::internal
