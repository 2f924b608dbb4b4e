#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/timing.h"
#include "platform/timing_testing.h"
#include "signin/foundation/ingest_services.h"
#include "signin/foundation/json_text.h"
#include "signin/foundation/kvl_deployment_settings.h"
#include "signin/foundation/kvl_ingest_event.h"
#include "signin/foundation/kvl_ingest_manager.h"
#include "signin/foundation/kvl_lib_context.h"
#include "signin/foundation/signin_os_utils.h"
#include "signin/foundation/testing/signin_recording_log_target.h"
#include "testbed/support/test_support.h"

namespace talvo::kvl::internal {
namespace {

// Far above the work (a sender's start, a post) and ten times any batch wait
// a test sits through, as the scale and the sanitizers' slow-down stretch it.
std::chrono::nanoseconds Bound() {
  return std::chrono::seconds(30) + 10 * platform::Timing::Real(std::chrono::seconds(300));
}

using testsupport::WaitUntil;

bool HasLine(const testing::LogRecording& log, const std::string& message) {
  for (const auto& record : log.Records())
    if (record.message == message)
      return true;
  return false;
}

std::vector<std::string> IngestLines(const testing::LogRecording& log) {
  std::vector<std::string> lines;
  for (const auto& record : log.Records())
    if (record.subComponent == " KvlIngestManager" &&
        (record.message.find("disabled") != std::string::npos ||
         record.message.find("invalid") != std::string::npos))
      lines.push_back(record.message);
  return lines;
}

// The settings file decides at each start; a file that is missing or does not
// read keeps the decision before it.
TEST(KvlIngestManagerTest, TheSettingsFileSwitchesTheAnalyticsOff) {
  testing::ScopedLogRecording log;
  std::string folder;
  ASSERT_EQ(OSUtils::GetLibraryDataFolder(folder), 0);
  const std::string path = folder + "/KVLClient_Ingest.kvlconfig";
  const std::string disabledLine = "StartIngest :  Ingest service is disabled";
  const std::string invalidLine = " LoadIngestSettings : Error - Ingest service config is invalid.";
  struct Case {
    const char* content;  // null: no file
    bool disabled;
    std::string line;  // "" none
  } cases[] = {
      {nullptr, false, ""},
      {"", false, ""},
      {R"({"disableIngestService":true})", true, disabledLine},
      {"", true, disabledLine},  // unparsable: the decision stands
      {R"({"disableIngestService":"yes"})", false, invalidLine},
      {R"({"disableIngestService":1})", true, disabledLine},
      {"[true]", false, invalidLine},
      {R"({"disableIngestService":0.5})", true, disabledLine},
      {R"({"disableIngestService":false,"other":"x"})", false, ""},
      {R"({"disableIngestService":{}})", false, invalidLine},
      {"{}", false, ""},
  };
  for (const Case& c : cases) {
    const std::string what = c.content ? c.content : "no file";
    unlink(path.c_str());
    if (c.content)
      testsupport::WriteFile(path, c.content);
    log->Clear();
    KvlIngestManager::StartIngest();
    EXPECT_EQ(KvlIngestManager::IsDisabledForTesting(), c.disabled) << what;
    EXPECT_EQ(IngestLines(*log),
              c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line})
        << what;
    if (c.disabled) {
      EXPECT_EQ(KvlIngestManager::GetStateName(), "4") << what;
      EXPECT_FALSE(KvlIngestManager::HasInstanceForTesting()) << what;
      KvlIngestStorageEvent::SendForScope(5, "-61");
      EXPECT_TRUE(KvlIngestManager::QueuedEventsForTesting().empty()) << what;
    } else {
      EXPECT_TRUE(KvlIngestManager::HasInstanceForTesting()) << what;
    }
    KvlIngestManager::Shutdown();
    EXPECT_FALSE(KvlIngestManager::HasInstanceForTesting()) << what;
  }
}

// The transport and identity layers as the sender sees them: each POST is
// recorded with the nominal time it was made, and answered as set.
struct RecordingPoster {
  struct Post {
    std::string url;
    StringPairList headers;
    std::string body;
    int32_t timeout;
    int64_t atMs;
  };
  static inline std::mutex mutex;
  static inline std::condition_variable posted;
  static inline std::vector<Post> posts;
  static inline IngestPostAnswer answer{true, 0, 200, R"({"status":"ok"})"};
  static inline int32_t tokenStatus = 0;
  static inline std::string token = "token-1";

  static IngestPostAnswer Answer(const std::string& url, const StringPairList& headers,
                                 const std::string& body, int32_t timeout) {
    std::lock_guard lock(mutex);
    posts.push_back({url, headers, body, timeout, platform::Timing::NowMs()});
    posted.notify_all();
    return answer;
  }
  static int32_t Token(std::string& text) {
    std::lock_guard lock(mutex);
    text = token;
    return tokenStatus;
  }
  static size_t Count() {
    std::lock_guard lock(mutex);
    return posts.size();
  }
  static bool WaitForPosts(size_t count) {
    std::unique_lock lock(mutex);
    return posted.wait_for(lock, Bound(), [count] { return posts.size() >= count; });
  }
  static Post At(size_t index) {
    std::lock_guard lock(mutex);
    return posts.at(index);
  }
};

class IngestSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A batch's 300 s of quiet take 1.5 s, the idle hour 18 s (the recording
    // poster has no time-out to race).
    platform::Timing::SetScaleForTesting(0.005);
    KvlDeploymentSettings settings;
    settings.ingestApiKey = "api-key-1";
    settings.ingestUrlProduction = "https://ingest.test/ingest";
    SetKvlDeploymentSettings(settings);
    KvlLibContext::GetInstance()->SetAppConfig(Config());
    InstallIngestPoster(&RecordingPoster::Answer);
    InstallIngestAccessTokenSource(&RecordingPoster::Token);
  }
  void TearDown() override {
    KvlIngestManager::Shutdown();
    InstallIngestPoster(nullptr);
    InstallIngestAccessTokenSource(nullptr);
    platform::Timing::SetScaleForTesting(1);
  }

  static std::unique_ptr<KvlAppConfig> Config() {
    return KvlAppConfig::Init("client-1", "secret-1", "a,b", "TestApp", "2.5", "", "test",
                              kKvlLibraryVersion, "MAC", "12.6.1", kKvlEnvironmentProduction,
                              nullptr, "");
  }
  // For a test that waits out a batch's quiet: its own steps between events
  // take far less than the quiet and nothing else races it, so a sanitized
  // run keeps the 1.5 s.
  static void KeepTheQuietUnstretched() { platform::SetUnstretchedTimingScaleForTesting(0.005); }
  static void Start() {
    KvlIngestManager::StartIngest();
    ASSERT_TRUE(WaitUntil([] { return KvlIngestManager::IsRunning(); }, Bound()));
  }
  static std::shared_ptr<KvlIngestEvent> Event(int number) {
    return std::make_shared<KvlIngestNetworkEvent>(KvlIngestSubType::GetQisProfile, "c", "s",
                                                   KvlStatusCode::GenericFailure, 500, number,
                                                   "/path", "ctx-" + std::to_string(number));
  }
  static std::shared_ptr<KvlIngestEvent> PrincipalRead() {
    return std::make_shared<KvlIngestStorageEvent>(KvlIngestSubType::GetPrincipal,
                                                   KvlStatusCode::StorageReadError, "-61");
  }
  // Posts `count` events at once; returns them.
  static std::vector<std::shared_ptr<KvlIngestEvent>> PostEvents(int count, int first = 0) {
    std::vector<std::shared_ptr<KvlIngestEvent>> events;
    for (int i = 0; i < count; ++i) {
      events.push_back(Event(first + i));
      KvlIngestManager::PostEvent(events.back());
    }
    return events;
  }
  // The "kvl.os_error_code" of each event of a posted body: the events' numbers.
  static std::vector<std::string> Numbers(const std::string& body) {
    Json::Value root;
    EXPECT_TRUE(ParseJsonText(body, root)) << body;
    std::vector<std::string> numbers;
    for (const Json::Value& event : root["events"])
      numbers.push_back(event["data"]["kvl.os_error_code"].asString() + ":" +
                        event["data"]["event.subcategory"].asString());
    return numbers;
  }
  bool WaitForLine(const std::string& errorId, const std::string& message) const {
    return WaitUntil(
        [&] {
          for (const auto& record : log_->Records())
            if (record.message == message && record.errorId == errorId)
              return true;
          return false;
        },
        Bound());
  }

  testing::ScopedLogRecording log_;
};

TEST_F(IngestSenderTest, TenEventsGoAtOnceFewerAfterQuietAndTheTokenOnlyWhenThereIsOne) {
  KeepTheQuietUnstretched();
  Start();
  const auto events = PostEvents(10);
  ASSERT_TRUE(RecordingPoster::WaitForPosts(1));
  const RecordingPoster::Post first = RecordingPoster::At(0);
  const std::string userAgent = KvlLibContext::GetInstance()->GetAppConfig()->GetUserAgent();
  EXPECT_EQ(first.headers, (StringPairList{{"Content-Type", "application/json"},
                                           {"Connection", "close"},
                                           {"User-Agent", userAgent},
                                           {"X-Api-Key", "api-key-1"},
                                           {"Authorization", "Bearer token-1"}}));
  EXPECT_EQ(first.url, "https://ingest.test/ingest");
  EXPECT_EQ(first.timeout, 60);
  // The body as the batch writer writes it: sorted members, tab-indented.
  EXPECT_EQ(first.body, KvlIngestManager::GetEventRequestBody(events));
  EXPECT_EQ(first.body.rfind("{\n\t\"events\" : \n\t[\n\t\t{\n", 0), 0u);

  // Three events wait for 300 s of quiet.
  // Every event restarts the wait, so it ends 300 s after the last at the
  // earliest (nominal milliseconds, rounded down).
  const int64_t beforeMs = platform::Timing::NowMs();
  PostEvents(3, 10);
  ASSERT_TRUE(RecordingPoster::WaitForPosts(2));
  const RecordingPoster::Post second = RecordingPoster::At(1);
  EXPECT_GE(second.atMs - beforeMs, 300'000 - 1);
  EXPECT_EQ(Numbers(second.body),
            (std::vector<std::string>{"10:GetQisProfile", "11:GetQisProfile", "12:GetQisProfile"}));

  // Without a token, no Authorization and the failure logged.
  {
    std::lock_guard lock(RecordingPoster::mutex);
    RecordingPoster::tokenStatus = 322;
    RecordingPoster::token = "";
  }
  PostEvents(10, 20);
  ASSERT_TRUE(RecordingPoster::WaitForPosts(3));
  EXPECT_EQ(RecordingPoster::At(2).headers.size(), 4u);
  EXPECT_EQ(RecordingPoster::At(2).headers.back().first, "X-Api-Key");
  EXPECT_TRUE(WaitForLine("322", "GetAccessToken : Failed to fetch access token"));
  {
    std::lock_guard lock(RecordingPoster::mutex);
    RecordingPoster::tokenStatus = 0;
    RecordingPoster::token = "token-1";
  }
}

TEST_F(IngestSenderTest, ATrickleGoesOutWhenTheBatchReachesTen) {
  KeepTheQuietUnstretched();
  Start();
  // 30 nominal seconds apart: each event restarts the batch's 300 s. The
  // principal read that opens the batch is still there when it goes.
  KvlIngestManager::PostEvent(PrincipalRead());
  for (int i = 1; i < 10; ++i) {
    platform::Timing::Sleep(std::chrono::seconds(30));
    EXPECT_EQ(RecordingPoster::Count(), 0u) << i;
    PostEvents(1, i);
  }
  ASSERT_TRUE(RecordingPoster::WaitForPosts(1));
  const auto numbers = Numbers(RecordingPoster::At(0).body);
  ASSERT_EQ(numbers.size(), 10u);
  EXPECT_EQ(numbers.front(), "-61:GetPrincipal");
}

TEST_F(IngestSenderTest, EachOutcomeIsLoggedAndNoBatchIsPostedTwice) {
  Start();
  // The answer's body is a plain pointer: GCC 12 at -O3 takes a table of
  // aggregates that hold a std::string for possibly uninitialized.
  struct Answer {
    bool requestMade;
    int32_t status;
    int32_t httpCode;
    const char* body;
  };
  struct Case {
    Answer answer;
    bool configured;
    std::vector<std::pair<std::string, std::string>> lines;  // error id, message
  } cases[] = {
      {{true, 12, 400, R"({"error-response":{"message":"m"}})"},
       true,
       {{"m", "PostKvlIngestEventToPendra : Submit ingest event Failed. Response Error code: 400"},
        {"", "ProcessKvlIngestEvents : Error - Ingest manager  ecounter server error."}}},
      {{true, 12, 400, ""},
       true,
       {{"", "PostKvlIngestEventToPendra : Submit ingest event Failed. Response Error code: 400"}}},
      {{true, 12, 403, "<html>no</html>"},
       true,
       {{"", "PostKvlIngestEventToPendra : Submit ingest event Failed. Response Error code: 403"}}},
      {{true, 12, 400, R"({"error-response":"m"})"},
       true,
       {{"", "PostKvlIngestEventToPendra : Submit ingest event Failed. Response Error code: 400"}}},
      {{true, 15, 500, ""},
       true,
       {{"", "PostKvlIngestEventToPendra : Error - Submit ingest event Failed with Error code:15"},
        {"",
         "ProcessKvlIngestEvents :  Ingest manager encountered HTTP request error. "
         "Retrying..."}}},
      {{false, 16, -1, ""},
       true,
       {{"", "PostKvlIngestEventToPendra : Error - Http handle not define:"},
        {"",
         "ProcessKvlIngestEvents :  Ingest manager encountered HTTP request error. "
         "Retrying..."}}},
      {{true, 0, 200, ""},
       false,
       {{"0", "PostKvlIngestEventToPendra : Failed to submit Ingest Request"},
        {"", "ProcessKvlIngestEvents : Error - Ingest manager  ecounter unknown error."}}},
  };
  size_t expectedPosts = 0;
  for (const Case& c : cases) {
    const IngestPostAnswer answer{c.answer.requestMade, c.answer.status, c.answer.httpCode,
                                  c.answer.body};
    const std::string what = answer.body + "/" + std::to_string(answer.status);
    {
      std::lock_guard lock(RecordingPoster::mutex);
      RecordingPoster::answer = answer;
    }
    KvlLibContext::GetInstance()->SetAppConfig(c.configured ? Config() : nullptr);
    log_->Clear();
    PostEvents(10);
    for (const auto& [errorId, message] : c.lines)
      EXPECT_TRUE(WaitForLine(errorId, message)) << what << ": " << message;
    if (c.configured)
      ++expectedPosts;
    EXPECT_EQ(RecordingPoster::Count(), expectedPosts) << what;
  }
}

// A principal-read event goes out once until the sender next comes back from
// an idle wait; the other events of its batch go all the same.
TEST_F(IngestSenderTest, PrincipalReadsAreSentOnceUntilTheNextIdleWait) {
  KeepTheQuietUnstretched();
  // Queued before the sender starts, so the batches are known: ten with a
  // principal read, nine with one, nine principal reads alone.
  for (int i = 0; i < 9; ++i)
    KvlIngestManager::AddEvent(Event(i));
  KvlIngestManager::AddEvent(PrincipalRead());
  for (int i = 10; i < 19; ++i)
    KvlIngestManager::AddEvent(Event(i));
  for (int i = 0; i < 10; ++i)
    KvlIngestManager::AddEvent(PrincipalRead());
  const int64_t idleWaits = KvlIngestManager::IdleWaitsForTesting();
  Start();
  ASSERT_TRUE(RecordingPoster::WaitForPosts(2));
  const auto first = Numbers(RecordingPoster::At(0).body);
  ASSERT_EQ(first.size(), 10u);
  EXPECT_EQ(first.back(), "-61:GetPrincipal");
  // The second batch lost its principal read and went after its 300 s.
  const auto second = Numbers(RecordingPoster::At(1).body);
  ASSERT_EQ(second.size(), 9u);
  for (const std::string& number : second)
    EXPECT_EQ(number.find("GetPrincipal"), std::string::npos) << number;
  // The principal reads alone were dropped: the sender idles with nothing sent.
  ASSERT_TRUE(
      WaitUntil([&] { return KvlIngestManager::IdleWaitsForTesting() > idleWaits; }, Bound()));
  EXPECT_TRUE(KvlIngestManager::QueuedEventsForTesting().empty());
  EXPECT_EQ(RecordingPoster::Count(), 2u);

  // After the idle wait a principal read goes out again.
  PostEvents(9, 30);
  KvlIngestManager::PostEvent(PrincipalRead());
  ASSERT_TRUE(RecordingPoster::WaitForPosts(3));
  const auto third = Numbers(RecordingPoster::At(2).body);
  ASSERT_EQ(third.size(), 10u);
  EXPECT_EQ(third.back(), "-61:GetPrincipal");
}

TEST_F(IngestSenderTest, ShutdownWakesTheWaitingSenderAndALaterStartRunsAgain) {
  Start();
  PostEvents(3);
  ASSERT_TRUE(
      WaitUntil([] { return KvlIngestManager::QueuedEventsForTesting().empty(); }, Bound()));
  const auto start = std::chrono::steady_clock::now();
  KvlIngestManager::Shutdown();
  // Nothing waited out: a second, as the sanitizers stretch it.
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            platform::Timing::Real(std::chrono::seconds(200)));
  EXPECT_TRUE(HasLine(*log_, "ProcessKvlIngestEvents : Ingest Process - Finished"));
  EXPECT_TRUE(HasLine(*log_, "Shutdown :  Ingest manager shutdown."));
  EXPECT_EQ(RecordingPoster::Count(), 0u);
  EXPECT_FALSE(KvlIngestManager::IsRunning());

  Start();
  PostEvents(10, 10);
  ASSERT_TRUE(RecordingPoster::WaitForPosts(1));
  EXPECT_EQ(Numbers(RecordingPoster::At(0).body).front(), "10:GetQisProfile");
}

}  // namespace
}  // namespace talvo::kvl::internal
