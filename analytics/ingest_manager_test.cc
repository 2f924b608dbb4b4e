/*
 * Drives the ingest functions against a local test server and checks the recorded POSTs, the
 * return codes and the log. Tests initialise the manager, create events through the fixture, send
 * them and then read the recorded bodies back as JSON. A send with mode 1 has its outcome when the
 * call returns; tests that queue with mode 2 drain the queue and shut down before they look at the
 * POSTs.
 */
#include "analytics/ingest_manager.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "analytics/analytics_utils.h"
#include "analytics/testing/analytics_test_fixture.h"
#include "platform/timing_testing.h"
#include "testbed/proxy/challenge_proxy.h"

namespace analytics_test {
namespace {

using namespace std::chrono_literals;
using AnalyticsFramework::IngestManager;

class IngestManagerTest : public ServiceTest {
 protected:
  // An empty value must be accepted as well; only null pointers are refused.
  char* Create(std::vector<std::pair<const char*, const char*>> properties = {}) {
    char* handle = CreateIngestEvent();
    for (const auto& [name, value] : properties)
      EXPECT_EQ(IngestAddProperty(handle, name, value), 0);
    return handle;
  }

  // Posts are numbered from 0 in the order recorded. at() throws when there are too few, so a
  // missing POST fails the test instead of reading past the end.
  Json::Value Document(size_t post) {
    Json::Value document;
    EXPECT_TRUE(Json::Reader().parse(Posts(testbed::kIngestPath).at(post).body, document));
    return document;
  }
};

// JSON object members come out sorted by name: "a.first" precedes the built-in "event." fields and
// "z.last" follows them, although "z.last" was added first.
TEST_F(IngestManagerTest, TheBodyIsOneLineWithKeysInOrder) {
  ASSERT_EQ(IngestInit(&logger, 1, nullptr, nullptr), 0);
  char* handle = Create({{"z.last", "z"}, {"a.first", "a \"quoted\""}});
  // Copied before the send, which removes the event that the handle belongs to.
  const std::string guid = handle;
  ASSERT_EQ(IngestSendEvent("the-key", handle, 1), 0);

  auto posts = Posts(testbed::kIngestPath);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].query, "api_key=the-key");
  EXPECT_EQ(posts[0].header("x-api-key"), "the-key");
  EXPECT_EQ(posts[0].header("Content-Type"), "application/json");
  const std::string& body = posts[0].body;
  EXPECT_EQ(body.find('\n'), body.size() - 1) << body;
  EXPECT_EQ(body.find(' '), body.find(" \\\"quoted")) << body;  // no blank of its own

  // The time is made during the send, so it is read back from the body to build the expected text.
  Json::Value event = Document(0)["events"][0];
  const std::string time = event["time"].asString();
  const std::string id = AnalyticsFramework::readOrCreateWorkflowId(0).substr(1, 36);
  EXPECT_EQ(body,
            "{\"events\":[{\"data\":{\"a.first\":\"a \\\"quoted\\\"\",\"event.device_guid\":\"" +
                id + "\",\"event.dts_end\":\"" + time + "\",\"event.dts_start\":\"" + time +
                "\",\"event.guid\":\"" + guid + "\",\"event.session_guid\":\"" + id +
                "\",\"z.last\":\"z\"},\"environment\":\"STAGE\",\"ingesttype\":\"zeq-event\","
                "\"project\":\"vdq-bootstrapper\",\"time\":\"" +
                time + "\"}]}\n");
}

TEST_F(IngestManagerTest, EnvironmentsOtherThanStageWriteProd) {
  for (int32_t environment : {0, 2}) {
    ASSERT_EQ(IngestInit(&logger, environment, nullptr, nullptr), 0);
    // Leads the production URL to the local server. It follows init in each round because init
    // sets the base URL again.
    IngestSetHost(("127.0.0.1:" + std::to_string(server.port())).c_str());
    ASSERT_EQ(IngestSendEvent("key", Create(), 1), 0);
    // Ends this round's manager and worker, so the next init starts afresh; the server keeps the
    // recorded POSTs of both rounds.
    IngestShutdown();
  }
  EXPECT_EQ(Document(0)["events"][0]["environment"], "PROD");
  EXPECT_EQ(Document(1)["events"][0]["environment"], "PROD");
}

// Compares URL strings without sending anything, so the host names need not resolve.
TEST_F(IngestManagerTest, HostsComeFromTheSettingsOrSetHost) {
  AnalyticsFramework::ServiceHosts::SetIngest({"stage.test:1", "production.test:2"});
  IngestManager& manager = IngestManager::getInstance();
  manager.init(nullptr, 1, nullptr, nullptr);
  EXPECT_EQ(manager.baseUrl(), "https://stage.test:1");
  EXPECT_EQ(manager.path(), "/ingest/");
  // A second init on the same instance replaces the stage URL; 5 stands for any environment other
  // than 1.
  manager.init(nullptr, 5, nullptr, nullptr);
  EXPECT_EQ(manager.baseUrl(), "https://production.test:2");
  EXPECT_EQ(IngestSetHost(nullptr), -3);
  EXPECT_EQ(IngestSetHost("other.test"), 0);
  EXPECT_EQ(manager.baseUrl(), "https://other.test");
}

// Three cases: a given device id stays while the missing session id is filled in, an empty device
// id counts as missing, and a caller's "event.guid" replaces the event's own.
TEST_F(IngestManagerTest, DeviceAndSessionIdsAreFilledFromTheWorkflowId) {
  ASSERT_EQ(IngestInit(&logger, 1, nullptr, nullptr), 0);
  ASSERT_EQ(IngestSendEvent("key", Create({{"event.device_guid", "device-1"}}), 1), 0);
  ASSERT_EQ(IngestSendEvent("key", Create({{"event.device_guid", ""}}), 1), 0);
  ASSERT_EQ(IngestSendEvent("key", Create({{"event.guid", "replaced-guid"}}), 1), 0);
  const std::string id = AnalyticsFramework::readOrCreateWorkflowId(0).substr(1, 36);

  Json::Value first = Document(0)["events"][0]["data"];
  EXPECT_EQ(first["event.device_guid"], "device-1");
  EXPECT_EQ(first["event.session_guid"], id);
  Json::Value second = Document(1)["events"][0]["data"];
  EXPECT_EQ(second["event.device_guid"], id);
  EXPECT_EQ(second["event.session_guid"], id);
  EXPECT_EQ(Document(2)["events"][0]["data"]["event.guid"], "replaced-guid");
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id.find_first_of("{}"), std::string::npos);
}

TEST_F(IngestManagerTest, ThreeQueuedEventsGoInOnePost) {
  SlowIngestService();
  ASSERT_EQ(IngestInit(&logger, 1, nullptr, nullptr), 0);
  const char* key = "key";
  // Keeps the worker busy with a first POST, so that the next three events gather in the queue.
  // They share the pointer key and therefore one batch: two POSTs, the second with three events.
  OccupyIngestWorker(key);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(IngestSendEvent(key, Create(), 2), 0);
  IngestSetWaitTime(kQueueWaitSeconds);
  IngestShutdown();
  ASSERT_EQ(Posts(testbed::kIngestPath).size(), 2u);
  EXPECT_EQ(Document(1)["events"].size(), 3u);
}

TEST_F(IngestManagerTest, AStalledServerIsTriedOnceMoreAndTimesOut) {
  // Both time-outs are waited out: 6 s each, the fixture's room for the TLS exchange that must
  // reach the server first, in a sanitized run too. The TLS library is not instrumented, so the
  // exchange needs no more room there than under the address sanitizer; stretched, it was 30 s.
  platform::SetUnstretchedTimingScaleForTesting(0.2);
  testbed::AddIngestRoute(server, {.faults = {.delay_headers = 1000s}});
  ASSERT_EQ(IngestInit(&logger, 1, nullptr, nullptr), 0);
  const int64_t started = platform::Timing::NowMs();
  EXPECT_EQ(IngestSendEvent("key", Create(), 1), -5);
  // Nominal milliseconds: 30 s + 1 s + 30 s = 61 s, although at a scale of 0.2 each time-out
  // really lasts 6 s.
  EXPECT_GE(platform::Timing::NowMs() - started, 61000);  // two time-outs and the second between
  auto posts = Posts(testbed::kIngestPath);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].body, posts[1].body);
  EXPECT_TRUE(target.contains("Ingest: Event response not successful; trying once again..."));
  EXPECT_TRUE(target.contains("Ingest: Retrial also failed; Ignoring this event..."));
}

// The same credentials would be refused again, so sendEvents leaves its loop on -9 instead of
// repeating the POST.
TEST_F(IngestManagerTest, AProxyThatWantsCredentialsIsNotTriedAgain) {
  testbed::ChallengeProxy proxy(
      {.scheme = testbed::ProxyScheme::kBasic, .user = "agent", .password = "right"});
  proxy.Start();
  setenv("https_proxy", proxy.url().c_str(), 1);
  ASSERT_EQ(IngestInit(&logger, 1, nullptr, nullptr), 0);
  EXPECT_EQ(IngestSendEvent("key", Create(), 1), -9);
  EXPECT_EQ(proxy.Requests().size(), 2u);  // one connector request: the 407 and its one pass
  EXPECT_TRUE(Posts(testbed::kIngestPath).empty());
  EXPECT_FALSE(target.contains("Ingest: Event response not successful; trying once again..."));

  // With the proxy's account the events go through it.
  EXPECT_EQ(IngestSetProxyCredentials("agent", "right"), 0);
  // The new account takes effect on the running manager, without another init.
  EXPECT_EQ(IngestSendEvent("key", Create(), 1), 0);
  EXPECT_EQ(Posts(testbed::kIngestPath).size(), 1u);
  proxy.Stop();
}

// The elevated run hands the proxy's account over on its pipe thread, while
// the worker may be posting.
TEST_F(IngestManagerTest, CredentialsSetWhileTheWorkerPostsAreTakenWhole) {
  testbed::ChallengeProxy proxy(
      {.scheme = testbed::ProxyScheme::kBasic, .user = "agent", .password = "right"});
  proxy.Start();
  setenv("https_proxy", proxy.url().c_str(), 1);
  ASSERT_EQ(IngestInit(&logger, 1, nullptr, nullptr), 0);
  ASSERT_EQ(IngestSetProxyCredentials("agent", "right"), 0);
  // Rewrites the same account 50 times during the sends. A half-written user or password would be
  // refused by the proxy, and its events would be missing from the sum below.
  std::thread pipe([] {
    for (int i = 0; i < 50; ++i)
      IngestSetProxyCredentials("agent", "right");
  });
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(IngestSendEvent("key", Create(), 2), 0);
  // Joined before the shutdown, because the thread still calls into the manager that the shutdown
  // destroys.
  pipe.join();
  IngestSetWaitTime(kQueueWaitSeconds);
  IngestShutdown();
  // How the five events split into POSTs depends on timing, so events are added up instead of
  // counting POSTs.
  Json::ArrayIndex events = 0;
  for (size_t post = 0; post < Posts(testbed::kIngestPath).size(); ++post)
    events += Document(post)["events"].size();
  EXPECT_EQ(events, 5u);
  proxy.Stop();
}

// Sends once directly and once through the queue, so that the log lines of both paths are
// searched.
TEST_F(IngestManagerTest, TheApiKeyNeverReachesTheLog) {
  const char* canary = "CANARY-K3Y-7f3a";
  ASSERT_EQ(IngestInit(&logger, 1, nullptr, nullptr), 0);
  ASSERT_EQ(IngestSendEvent(canary, Create(), 1), 0);
  ASSERT_EQ(IngestSendEvent(canary, Create(), 2), 0);
  IngestSetWaitTime(kQueueWaitSeconds);
  IngestShutdown();
  auto posts = Posts(testbed::kIngestPath);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[1].header("x-api-key"), canary);  // it did travel
  const std::string log = target.all();
  // These two checks show that the sends were logged at all; without them an empty log would also
  // pass the search for the key.
  EXPECT_NE(log.find("Sending event: {\"events\""), std::string::npos) << log;
  EXPECT_NE(log.find("api_key=<redacted>"), std::string::npos) << log;
  EXPECT_EQ(log.find(canary), std::string::npos) << log;
}

TEST_F(IngestManagerTest, EventsWithoutAKeyAreLeftOut) {
  ASSERT_EQ(IngestInit(&logger, 1, nullptr, nullptr), 0);
  // An empty key passes the null check of IngestSendEvent and is dropped in sendEvents, which then
  // has nothing to post; a null key is refused earlier with the same -3.
  EXPECT_EQ(IngestSendEvent("", Create(), 1), -3);
  EXPECT_TRUE(target.contains("cadId not found in data"));
  EXPECT_TRUE(Posts(testbed::kIngestPath).empty());
  char* handle = nullptr;
  EXPECT_EQ(IngestCreateEvent(&handle, nullptr, "type"), -3);
  // "x" is no handle, yet the answer is -3 and not -7: arguments are checked before the event is
  // looked up.
  EXPECT_EQ(IngestSendEvent(nullptr, "x", 1), -3);
  EXPECT_EQ(IngestSetProxyCredentials(nullptr, "p"), -3);
}

}  // namespace
}  // namespace analytics_test
