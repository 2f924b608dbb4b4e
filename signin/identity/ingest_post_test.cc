/*
 * Runs the library's event sender against a local HTTP server and checks what arrives there and
 * what is logged. The fixture points the library's global settings at the server; each test then
 * shortens the time scale, starts the sender, posts ten events and waits for the resulting
 * request, log line or record file. Settings and time scale are set before the start. The sender
 * is process-wide state, so it is shut down after each test.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "platform/timing.h"
#include "signin/foundation/kvl_ingest_event.h"
#include "signin/foundation/kvl_ingest_manager.h"
#include "signin/identity/testing/stored_principal_support.h"
#include "testbed/server/maker_services_process.h"
#include "testbed/services/analytics_services.h"
#include "testbed/support/test_support.h"

namespace talvo::kvl::internal {
namespace {

using namespace std::chrono_literals;

// The library's analytics sender over the real transport and identity layers,
// posting to an ingest route of a test server.
class IngestPostTest : public testing::StoredPrincipalFixture {
 public:
  void SetUp() override {
    StoredPrincipalFixture::SetUp();
    KvlIngestManager::EndRunWithoutSenderForTesting();
    testbed::AddIngestRoute(ingest_, {}, "/ingest");
    ingest_.Start();
    PostTo(ingest_.url("/ingest"));
  }
  // The library's configuration with the ingest endpoint at `url`.
  void PostTo(const std::string& url) {
    // Starts from the current settings and changes only the API key and the address, so the rest
    // of the deployment stays as it was. A later call replaces the address, which the
    // maker-services test relies on.
    KvlDeploymentSettings settings = GetKvlDeploymentSettings();
    settings.ingestApiKey = "api-key-1";
    settings.ingestUrlProduction = url;
    SetKvlDeploymentSettings(settings);
    KvlLibContext::GetInstance()->SetAppConfig(
        KvlAppConfig::Init(testbed::kInstallerClient.id, testbed::kInstallerClient.secret,
                           testing::kScope, "TestApp", "1.0", "", "test", kKvlLibraryVersion, "MAC",
                           "12.6.1", kKvlEnvironmentProduction, nullptr, Origin()));
  }
  void TearDown() override {
    // The sender stops before the base fixture is taken down and before `ingest_` is destroyed, so
    // it does not outlive the server it posts to. After the maker-services test this is a second
    // Shutdown, which has to be harmless.
    KvlIngestManager::Shutdown();
    StoredPrincipalFixture::TearDown();
  }

  static void Start() {
    KvlIngestManager::StartIngest();
    const auto deadline = std::chrono::steady_clock::now() + Bound();
    // Polls because the sender may not be running yet when StartIngest returns; the assertion
    // after the loop tells success from a deadline that ran out.
    while (!KvlIngestManager::IsRunning() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(KvlIngestManager::IsRunning());
  }
  // The tests count on these ten events going out as a single batch; the index makes each event
  // differ from the others.
  static void PostTen() {
    for (int i = 0; i < 10; ++i)
      KvlIngestManager::PostEvent(std::make_shared<KvlIngestNetworkEvent>(
          KvlIngestSubType::GetQisProfile, "c", "s", KvlStatusCode::GenericFailure, 500, i, "/path",
          "ctx"));
  }
  // Far above a sender's start or one local POST, as the sanitizers stretch it.
  static std::chrono::nanoseconds Bound() {
    return std::chrono::seconds(30) + platform::Timing::Real(3000s);
  }
  bool WaitForLine(const std::string& errorId, const std::string& message) const {
    const auto deadline = std::chrono::steady_clock::now() + Bound();
    while (std::chrono::steady_clock::now() < deadline) {
      // Fetches the log lines again in each round, as the line may be written at any time. Message
      // and error id must both match exactly.
      for (const auto& record : Lines(" KvlIngestManager"))
        if (record.message == message && record.errorId == errorId)
          return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  testbed::TestServer ingest_;
};

TEST_F(IngestPostTest, TheBatchCarriesTheSignedInUsersCachedToken) {
  const std::string deviceToken = StorePrincipal();
  auto connector = KvlLibFactory::CreateQisConnector(KvlLibContext::GetInstance(), "", "", "");
  std::string response, accessToken;
  // This fetch leaves an access token in the cache, and the sender is expected to use that same
  // token later.
  ASSERT_EQ(
      connector->FetchAccessTokenFromDeviceToken(deviceToken, testing::kDeviceId, response, false),
      0);
  ASSERT_EQ(connector->GetCachedAccessToken(deviceToken, accessToken), 0);
  // With an empty token the header check below would compare against a bare "Bearer " and prove
  // little.
  ASSERT_FALSE(accessToken.empty());

  platform::Timing::SetScaleForTesting(0.01);
  Start();
  PostTen();
  // Has to succeed before the request is taken with at(0), which throws when nothing has arrived.
  ASSERT_TRUE(ingest_.WaitForRequests(1, 3000s));
  const testbed::RecordedRequest request = ingest_.RequestsTo("/ingest").at(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.header("Authorization"), "Bearer " + accessToken);
  EXPECT_EQ(request.header("X-Api-Key"), "api-key-1");
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("User-Agent"),
            KvlLibContext::GetInstance()->GetAppConfig()->GetUserAgent());
  Json::Value body;
  ASSERT_TRUE(ParseJsonText(request.body, body));
  EXPECT_EQ(body["events"].size(), 10u);
}

TEST_F(IngestPostTest, WithoutAStoredPrincipalTheBatchGoesWithoutAToken) {
  // No principal is stored here, so fetching a token fails; the batch must still go out, with no
  // Authorization header at all, and the failure must be logged.
  platform::Timing::SetScaleForTesting(0.01);
  Start();
  PostTen();
  ASSERT_TRUE(ingest_.WaitForRequests(1, 3000s));
  EXPECT_FALSE(ingest_.RequestsTo("/ingest").at(0).has_header("Authorization"));
  EXPECT_TRUE(WaitForLine("322", "GetAccessToken : Failed to fetch access token"));
}

TEST_F(IngestPostTest, AClientErrorIsLoggedWithTheServicesMessageAndNotRetried) {
  platform::Timing::SetScaleForTesting(0.01);
  Start();
  // Each pair is a reply body and the error id expected in the log: the service's message when the
  // body has one, otherwise an empty text, also for a body that is not JSON.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"error-response":{"message":"m"}})", "m"}, {"", ""}, {"not json", ""}};
  size_t requests = 0;
  for (const auto& [body, errorId] : cases) {
    ingest_.AddRoute(
        "POST", "/ingest",
        testbed::Reply{
            .status = 400, .body = testbed::Body::Text(body), .content_type = "application/json"});
    // The logged message is the same in every round and the last two rounds share the empty id, so
    // an old line would satisfy the wait if it were left in the log.
    log_->Clear();
    PostTen();
    EXPECT_TRUE(WaitForLine(
        errorId,
        "PostKvlIngestEventToPendra : Submit ingest event Failed. Response Error code: 400"))
        << body;
    // The expected total grows by one per round, to 1, 2 and 3; a repeated post of a refused batch
    // would push it higher. One sender serves all rounds, so a 400 must not stop it.
    EXPECT_EQ(ingest_.RequestsTo("/ingest").size(), ++requests) << body;
  }
}

// Once against maker-services, as the demo runs the library: the batch reaches
// its ingest route and is recorded there.
TEST_F(IngestPostTest, TenEventsReachMakerServicesInOneRequest) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir / "scenario.json", R"({
    "record": "requests.jsonl",
    "routes": [{"path": "/ingest", "service": "ingest"}]})");
  testbed::MakerServices services(dir / "scenario.json", dir / "stderr.txt");
  ASSERT_GT(services.port(), 0) << testsupport::ReadFile(dir / "stderr.txt");
  // Replaces the address chosen in SetUp, and must come before Start.
  PostTo(services.url("/ingest"));
  platform::Timing::SetScaleForTesting(0.01);
  Start();
  PostTen();
  // maker-services writes its record before it answers.
  const std::string recordFile = dir / "requests.jsonl";
  const auto deadline = std::chrono::steady_clock::now() + Bound();
  while (access(recordFile.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  // The sender stops first, then the service; the record is read only after the service has ended,
  // so it is no longer being written.
  KvlIngestManager::Shutdown();
  EXPECT_EQ(services.Terminate(), 0);
  const std::string record = testsupport::ReadFile(recordFile);
  // The record holds one line per request, so a single newline means that all ten events travelled
  // together. It also lets the whole text be parsed as one JSON value.
  ASSERT_EQ(std::count(record.begin(), record.end(), '\n'), 1) << record;
  Json::Value line;
  ASSERT_TRUE(ParseJsonText(record, line)) << record;
  EXPECT_EQ(line["method"].asString(), "POST");
  EXPECT_EQ(line["path"].asString(), "/ingest");
  Json::Value body;
  // The recorded body is a string that itself holds JSON, so it needs a parse of its own.
  ASSERT_TRUE(ParseJsonText(line["body"].asString(), body));
  EXPECT_EQ(body["events"].size(), 10u);
  bool apiKey = false;
  for (const Json::Value& header : line["headers"])
    apiKey = apiKey || (header[0].asString() == "X-Api-Key" && header[1].asString() == "api-key-1");
  EXPECT_TRUE(apiKey) << record;
}

}  // namespace
}  // namespace talvo::kvl::internal
