/*
 * Runs the ingest wrapper against the fixture's server and compares the fields of the posted
 * events with what each call should produce. SetUp fixes the key, the system version and the
 * processor reader before the wrapper exists. Context() builds the run's values on first use, and
 * a test calls it before `initialize`. Sending only queues, so a test sends first and then calls
 * Sent(), which waits for a marker event and returns the events of posts it has not read before.
 * TearDown destroys the wrapper before anything it reads from is taken away.
 */
#include "analytics_wrappers/ingest_wrapper.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "analytics/analytics_utils.h"
#include "analytics/testing/analytics_test_fixture.h"
#include "api/testing/fake_application_context.h"
#include "nelvoutils/os_utils.h"
#include "platform/os_version.h"
#include "testbed/support/build_paths.h"
#include "testbed/support/log_capture.h"
#include "ui/testing/recording_view_mediator.h"

namespace analytics_test {
namespace {

using namespace std::chrono_literals;
using Fields = std::map<std::string, std::string>;

// Reserved as a tag for Sent(): an event carrying it is taken as the end of the batch and not
// returned, so no test may send it as its own.
constexpr char kMarker[] = "zeq-test-marker";
// Distinctive enough that finding it in a log text means the key itself was written there.
constexpr char kKey[] = "ingest-key-canary-5f1e";

// One event's "data" as a map.
Fields DataOf(const Json::Value& event) {
  // Numbers and booleans come out as text, so tests compare strings throughout. An event without
  // "data" gives an empty map.
  Fields fields;
  for (const std::string& name : event["data"].getMemberNames())
    fields[name] = event["data"][name].asString();
  return fields;
}

// Holds the run's context and the count of posts already read. The wrapper itself is not held
// here, because it lives in its process-wide singleton and has to be destroyed explicitly between
// tests.
class IngestWrapperTest : public ServiceTest {
 protected:
  // Everything is set before the first Wrapper() call, so `initialize` finds a fixed version, a
  // key and a reader that does not depend on the host's processor.
  void SetUp() override {
    ServiceTest::SetUp();
    platform::SetOperatingSystemVersionForTesting(platform::OsVersion{12, 6, 3});
    AnalyticsFramework::ServiceHosts::SetIngestApiKey(kKey);
    IngestWrapper::setCpuDetailsReaderForTesting([](std::map<std::string, std::string>& details) {
      details["name"] = "Test Processor 9000";
      return true;
    });
  }
  // The order matters. Destroying the wrapper waits for its processor task and gives up what is
  // queued, so only after that may the reader, the key and the context go.
  void TearDown() override {
    IngestWrapper::destroyInstance();
    IngestWrapper::setCpuDetailsReaderForTesting(nullptr);
    AnalyticsFramework::ServiceHosts::SetIngestApiKey("");
    context_.reset();
    ServiceTest::TearDown();
  }

  // Asks the singleton each time instead of keeping a reference, so it still works after a test
  // has destroyed the instance; the next call makes a new one.
  IngestWrapper& Wrapper() { return *IngestWrapper::getInstance(); }

  // A run's context with every value the base fields read.
  coretest::FakeApplicationContext& Context() {
    // Built once and then returned as is, so a test can change single values through it. After
    // `context_.reset()` the next call starts again from these defaults.
    if (!context_) {
      context_ = std::make_unique<coretest::FakeApplicationContext>();
      uitest::InstallRecordingViewMediator(*context_);
      ConfigXml& config = context_->config;
      // Lower case on purpose: the events are expected to carry it as "PHSP" in "content.id".
      config.setValue("sapCode", "phsp");
      config.setValue("productName", "Photo Studio");
      config.setValue("visitor_guid", "visitor-7");
      config.setValue("campaign_id", "campaign-1");
      config.setValue("variation_id", "variation-2");
      context_->tvdVersion = "6.1.0.587";
      context_->sessionId = "session-1";
      context_->locale = "de_DE";
      IUserProfile& profile = *context_->userProfile;
      profile.clientId = "client-9";
      profile.userId = "9F3A21@TalvoID";
      profile.countryCode = "DE";
      profile.orgIdList = "org-1,org-2";
      profile.accountType = "type1";
      profile.authId = "auth-3";
      profile.serviceLevel = "CS_LVL_1";
      profile.serviceCode = "code-4";
    }
    return *context_;
  }

  // Every event queued before now, in the order sent: a marker event goes last and the worker
  // posts in order, so once the marker is in, the rest are too.
  std::vector<Fields> Sent() {
    Wrapper().sendEvent(kMarker, "", "", "", "", {});
    // Waits for one more post in each round, since the number of posts is not known beforehand.
    // With read_ at 3 it waits for 4 posts and looks at the fourth; without the marker there it
    // waits for 5 and looks at the fourth and fifth. Events and guids are gathered afresh each
    // round, so nothing is counted twice.
    for (size_t wanted = read_ + 1;; ++wanted) {
      EXPECT_TRUE(server.WaitForRequests(wanted, 300s));
      std::vector<Fields> events;
      std::set<std::string> seen;  // a POST repeated after a time-out comes again
      bool marked = false;
      const auto posts = Posts(testbed::kIngestPath);
      for (size_t i = read_; i < posts.size(); ++i) {
        const auto& post = posts[i];
        Json::Value document;
        EXPECT_TRUE(Json::Reader().parse(post.body, document)) << post.body;
        for (const Json::Value& event : document["events"]) {
          Fields fields = DataOf(event);
          // The marker is tested first and never joins the result. Other events count by their
          // guid; one without a guid is given an empty one here, so a second such event would be
          // dropped as a repeat.
          if (fields.count("event.context_guid") && fields.at("event.context_guid") == kMarker)
            marked = true;
          else if (seen.insert(fields["event.guid"]).second)
            events.push_back(std::move(fields));
        }
      }
      // The bound of 1000 ends the loop when the marker never arrives, and the caller then gets
      // what was found. Moving read_ past the whole batch is what keeps these posts out of the
      // next call.
      if (marked || wanted > read_ + 1000) {
        read_ = posts.size();
        return events;
      }
    }
  }

  // The one sent event whose `field` is `value` (posts need not keep the order of sending).
  static Fields With(const std::vector<Fields>& sent, const std::string& field,
                     const std::string& value) {
    // A count other than one is a failure that does not stop the test: the checks after it then
    // run on the last match, or on an empty map when there was none.
    Fields found;
    int count = 0;
    for (const Fields& event : sent) {
      auto it = event.find(field);
      if (it != event.end() && it->second == value) {
        found = event;
        ++count;
      }
    }
    EXPECT_EQ(count, 1) << field << "=" << value;
    return found;
  }

  void SetScreen(int32_t screen) { Context().workflowManager->setCurrentScreen(screen); }

  std::unique_ptr<coretest::FakeApplicationContext> context_;
  size_t read_ = 0;  // posts Sent() has read
};

// Covers the merge of base fields, arguments and `params` in one event, with names chosen to
// clash.
TEST_F(IngestWrapperTest, EventsCarryTheBaseFieldsAndTheirOwn) {
  Context();
  // Set before `initialize` so the values are there whenever the base fields are built. They show
  // up as "update" in "env.fw.name" and as "vdq.current_version".
  Wrapper().isUpdate = true;
  Wrapper().currentVersion = "5.9.0.1";
  Wrapper().initialize(false);
  // The processor's name is written by a task of its own. Without this wait the event could leave
  // before "source.device" is set.
  Wrapper().waitForProcessorTaskForTesting();
  // Each extra field tests one rule: "event.category" loses to the base field, "event.workflow" is
  // the one base field a caller may replace, "extra" is simply added, and "event.type" loses to
  // the argument "status".
  Wrapper().sendEvent("zeq-tag", "Internal", "status", "user-login", "yes",
                      {{"event.category", "MINE"},
                       {"event.workflow", "Mine"},
                       {"extra", "1"},
                       {"event.type", "ignored"}});
  const std::vector<Fields> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  // A copy that can be changed, because operator[] adds an empty entry for a missing name. A field
  // that was not sent therefore compares as empty and fails below.
  Fields event = sent[0];
  std::string bitness;
  int32_t bits = 0;
  // Read from the host, since the fixture fixes only the version and not the bitness.
  GetCurrentOSBitness(bits);
  // The version 12.6.3 appears twice: shortened to "Mac-12.6" in the user agent, and whole with
  // the bitness after a colon in "source.os_version". The one `tvdVersion` feeds three fields:
  // "env.com.version", "consumer.version" and "content.author".
  const Fields expected = {
      {"event.workflow", "Mine"},     // the caller's wins
      {"event.category", "DESKTOP"},  // the base wins
      {"event.offline", "false"},
      {"event.language", "de_DE"},
      {"event.user_agent", "Vandry/2.6.0.44/Mac-12.6"},
      {"event.device_guid", AnalyticsFramework::readOrCreateWorkflowId(0)},
      {"event.visitor_guid", "visitor-7"},
      {"env.com.name", "VD Installer"},
      {"env.fw.name", "update"},
      {"exp.campaign_id", "campaign-1"},
      {"exp.variation_id", "variation-2"},
      {"content.id", "PHSP"},
      {"content.name", "Photo Studio"},
      {"consumer.client_id", "SVDC"},
      {"consumer.name", "Talvo Vandry"},
      {"source.name", "VD Installer"},
      {"source.platform", AnalyticsFramework::getPlatformString()},
      {"source.version", "2.6.0.44"},
      {"source.client_id", "client-9"},
      {"source.os_version", "12.6.3:" + std::to_string(bits)},
      {"context.init", "true"},
      {"ui.view_type", "ui"},
      {"source.device", "Test Processor 9000"},
      {"event.org_guid", "org-1,org-2"},
      {"vdq.authGuid", "auth-3"},
      {"vdq.account_type", "type1"},
      {"event.user_guid", "9F3A21@TalvoID"},
      {"user.service_level", "CS_LVL_1"},
      {"user.service_code", "code-4"},
      {"event.session_guid", "session-1"},
      {"env.com.version", "6.1.0.587"},
      {"consumer.version", "6.1.0.587"},
      {"content.author", "6.1.0.587"},
      {"vdq.countryCode", "DE"},
      {"vdq.current_version", "5.9.0.1"},
      {"event.context_guid", "zeq-tag"},
      {"event.subcategory", "Internal"},
      {"event.type", "status"},
      {"event.subtype", "user-login"},
      {"event.value", "yes"},
      {"extra", "1"},
  };
  for (const auto& [name, value] : expected)
    EXPECT_EQ(event[name], value) << name;
  // There is no fixed value to compare with, so presence and content are checked. The count has to
  // come first, as operator[] on the next line would insert the name.
  EXPECT_EQ(event.count("context.guid"), 1u);
  EXPECT_FALSE(event["context.guid"].empty());
  // Left out when empty.
  for (const char* name : {"event.referrer", "env.svc.name", "vdq.webContext"})
    EXPECT_EQ(event.count(name), 0u) << name;
}

TEST_F(IngestWrapperTest, ErrorEventsCarryTheirCodesOnlyWhenNotZero) {
  Context();
  Wrapper().initialize(false);
  // The sub code depends on the code: with code 0 the 7 is dropped as well, and neither field is
  // sent.
  Wrapper().sendErrorEvent("zeq-err", "VDQ Install", "first", 0, "install", "desc", 7, {});
  // The opposite case: a code without a sub code, an empty tag that leaves out
  // "event.context_guid", and an "event.value" that an error event can get only through `params`.
  Wrapper().sendErrorEvent("", "VDQ Install", "second", 215, "download", "cancelled", 0,
                           {{"event.value", "40"}});
  Wrapper().sendErrorEvent("", "VDQ Install", "third", 206, "download", "net", 12, {});
  const std::vector<Fields> sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  Fields first = With(sent, "event.subtype", "first");
  EXPECT_EQ(first["event.type"], "error");
  EXPECT_EQ(first["event.error_type"], "install");
  EXPECT_EQ(first["event.error_desc"], "desc");
  EXPECT_EQ(first.count("event.error_code"), 0u);
  EXPECT_EQ(first.count("vdq.sub_error_code"), 0u);
  Fields second = With(sent, "event.subtype", "second");
  EXPECT_EQ(second["event.error_code"], "215");
  EXPECT_EQ(second.count("vdq.sub_error_code"), 0u);
  EXPECT_EQ(second.count("event.context_guid"), 0u);
  EXPECT_EQ(second["event.value"], "40");
  Fields third = With(sent, "event.subtype", "third");
  EXPECT_EQ(third["event.error_code"], "206");
  EXPECT_EQ(third["vdq.sub_error_code"], "12");
}

// The leading letter picks the type and is cut off when a non-zero number follows: "P215" gives
// code "215" of type "qfx", "C12" gives "12" of "vdnm", "K3" gives "3" of "kep". Any other text
// stays whole under "kep": "P0" has a zero, "1" has no letter and "Pxy" has no number.
TEST_F(IngestWrapperTest, ErrorParamsByTheErrorText) {
  const struct {
    const char* text;
    const char* code;
    const char* type;
  } cases[] = {
      {"P215", "215", "qfx"}, {"C12", "12", "vdnm"}, {"K3", "3", "kep"},
      {"P0", "P0", "kep"},    {"1", "1", "kep"},     {"Pxy", "Pxy", "kep"},
  };
  // The wrapper is not initialized in this test: the parameters come from the workflow's state
  // alone.
  for (const auto& c : cases) {
    Context().workflowManager->modifySharedState([&](WorkflowSharedState& record) {
      record.errorCodeText = c.text;
      record.errorDetail = "detail";
    });
    Context().workflowManager->setErrorDescription("description");
    IngestWrapper::EventParams params;
    Wrapper().addErrorParams(params);
    EXPECT_EQ(params, (IngestWrapper::EventParams{{"event.error_code", c.code},
                                                  {"event.error_type", c.type},
                                                  {"vdq.sub_error_code", "detail"},
                                                  {"event.error_desc", "description"}}))
        << c.text;
  }
  // With the text, the detail and the description all empty, not even empty fields may be added.
  Context().workflowManager->modifySharedState([](WorkflowSharedState& record) {
    record.errorCodeText.clear();
    record.errorDetail.clear();
  });
  Context().workflowManager->setErrorDescription("");
  IngestWrapper::EventParams none;
  Wrapper().addErrorParams(none);
  EXPECT_TRUE(none.empty());
}

TEST_F(IngestWrapperTest, SubcategoryOfEachScreen) {
  Context();
  // Indexed by screen number from 0 to 16. The last entry stands for a screen outside the known
  // range and expects an empty subcategory.
  const char* const kPlain[] = {
      "Boot Strap", "Elevation+SSO", "Elevation+SSO", "PELK",          "PELK",   "PELK",
      "PELK",       "PELK",          "PELK",          "PELK",          "Survey", "Survey",
      "PII",        "VDQ Install",   "VDQ Install",   "Elevation+SSO", ""};
  for (bool sso : {false, true}) {
    // The expected text does not depend on `social`; this loop shows that the flag leaves the
    // subcategory alone.
    for (bool social : {false, true}) {
      Context().viewMediator->showSSOInfo = sso;
      Context().viewMediator->socialSignIn = social;
      for (int32_t screen = 0; screen <= 16; ++screen) {
        SetScreen(screen);
        std::string expected = kPlain[screen];
        if (sso && screen >= 3 && screen <= 9)
          expected = "SSO";
        EXPECT_EQ(Wrapper().getSubCategoryForScreen(), expected)
            << screen << " sso " << sso << " social " << social;
      }
    }
  }
  // Both sign-in flags are still set from the last round, but screen 14 lies outside 3 to 9, so
  // only `isUpdate` changes the result.
  Wrapper().isUpdate = true;
  SetScreen(14);
  EXPECT_EQ(Wrapper().getSubCategoryForScreen(), "VDQ Update");
}

TEST_F(IngestWrapperTest, TheQuitEventOnTheProgressScreen) {
  Context();
  Wrapper().initialize(false);
  // The progress screen is where a quit event also carries the progress figures.
  SetScreen(13);
  // Two different figures, so the test can tell which is used where: the 3 minutes become
  // "event.value" as 3 * 60 * 1000 = 180000 milliseconds, and the 5 goes into
  // "vdq.minutes_left_max".
  Context().workflowManager->setProgressState(
      {.minutesLeftMin = 3, .minutesLeftMax = 5, .percent = 42});
  Context().workflowManager->modifySharedState(
      [](WorkflowSharedState& record) { record.errorCodeText = "P206"; });
  Wrapper().sendQuitEvent();
  // A sign-in screen: the way the user signs in.
  SetScreen(5);
  Context().viewMediator->socialSignIn = true;
  Wrapper().sendQuitEvent();
  const std::vector<Fields> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  // Both events have the same tag, type and subtype, so the subcategory tells them apart.
  Fields quit = With(sent, "event.subcategory", "VDQ Install");
  EXPECT_EQ(quit["event.context_guid"], "zeq-quit-clicked");
  EXPECT_EQ(quit["event.subcategory"], "VDQ Install");
  EXPECT_EQ(quit["event.type"], "click");
  EXPECT_EQ(quit["event.subtype"], "quit");
  EXPECT_EQ(quit["event.value"], "180000");
  EXPECT_EQ(quit["vdq.minutes_left_max"], "5");
  EXPECT_EQ(quit["event.count"], "42");
  EXPECT_EQ(quit["event.error_code"], "206");
  EXPECT_EQ(quit["event.error_type"], "qfx");
  EXPECT_EQ(quit["event.pagename"], ScreenName(13));
  // The time and the sequence number vary from run to run, so only their presence is checked.
  EXPECT_EQ(quit.count("vdq.screen_time_elapsed"), 1u);
  EXPECT_EQ(quit.count("ui.sequence"), 1u);
  Fields signIn = With(sent, "event.subcategory", "PELK");
  EXPECT_EQ(signIn["event.subcategory"], "PELK");
  EXPECT_EQ(signIn["event.value"], "social-pelk");
  // The progress figures set earlier are still in the workflow's state, but this screen is not the
  // progress screen and they stay out.
  EXPECT_EQ(signIn.count("event.count"), 0u);
}

TEST_F(IngestWrapperTest, StatusDocumentParams) {
  // One entry and a stale summary beforehand show the difference: `params` is added to, while
  // `summary` is replaced.
  IngestWrapper::EventParams params = {{"vdq.kept", "1"}};
  std::string summary = "stale";
  EXPECT_TRUE(
      Wrapper().addQFXStatusData("<install_result><qev_params><param name=\"step\">extract</param>"
                                 "<param name=\"code\">46</param></qev_params></install_result>",
                                 params, summary));
  EXPECT_EQ(params, (IngestWrapper::EventParams{
                        {"vdq.kept", "1"}, {"vdq.step", "extract"}, {"vdq.code", "46"}}));
  // The separator follows each entry, the last one included, so the text ends with it and a blank.
  EXPECT_EQ(summary, "vdq.step : extract {{|}} vdq.code : 46 {{|}} ");
  testsupport::LogCapture log;
  EXPECT_FALSE(Wrapper().addQFXStatusData("not xml <", params, summary));
  // A failed parse empties the summary too, so a caller never sees the text of an earlier
  // document.
  EXPECT_EQ(summary, "");
  EXPECT_TRUE(log.contains("Inside addQFXStatusData | Invalid XML"));
}

TEST_F(IngestWrapperTest, TheComponentName) {
  // The cases give the precedence: a context name wins and gets ":VDQ" added, then "ESD" of a
  // pre-delivered layout, then "JBW", then the configured component, and last "VD Installer". The
  // JBW flag counts only as the exact text "true".
  const struct {
    const char* name;
    bool preDelivered;
    const char* component;
    const char* contextComName;
    const char* jbw;
    const char* expected;
  } cases[] = {
      {"default", false, "", "", "", "VD Installer"},
      {"pre-delivered", true, "CC", "", "", "ESD"},
      {"configured", false, "CC", "", "", "CC"},
      {"context name", true, "CC", "Lightroom", "", "Lightroom:VDQ"},
      {"jbw", false, "CC", "", "true", "JBW"},
      {"jbw keeps ESD", true, "", "", "true", "ESD"},
      {"jbw only as true", false, "", "", "TRUE", "VD Installer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a new wrapper, as the component is settled in `initialize`. The first round
    // has no instance yet, so destroying has to accept that. The wrapper goes before the context
    // it reads. read_ is kept, because Sent() has to skip the posts of earlier cases.
    IngestWrapper::destroyInstance();
    context_.reset();
    Context().config.setValue("component", c.component);
    Context().config.setValue("contextComName", c.contextComName);
    Context().isJBWWorkflow = c.jbw;
    Wrapper().initialize(c.preDelivered);
    Wrapper().sendEvent("", "", "", "", "", {});
    const std::vector<Fields> sent = Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].at("env.com.name"), c.expected);
  }
}

// The key names the project and travels in the query and the header, and no log line has it.
TEST_F(IngestWrapperTest, TheKeyComesFromItsSettingAndStaysOutOfTheLogs) {
  testsupport::LogCapture log;
  // The framework logs through the run's logger.
  RecordingTarget runLog{"VIZA_Logs"};
  nelvo::LogTargetRegistry::instance().addTarget(&runLog);
  Context();
  Wrapper().initialize(false);
  Wrapper().sendEvent("zeq-key", "", "", "", "", {});
  // Called only to wait until the events have arrived; the raw posts are examined instead.
  Sent();
  const auto posts = Posts(testbed::kIngestPath);
  ASSERT_FALSE(posts.empty());
  for (const auto& post : posts) {
    // Compared as a whole, so a further query parameter would fail as well as a wrong key.
    EXPECT_EQ(post.query, std::string("api_key=") + kKey);
    EXPECT_EQ(post.header("x-api-key"), kKey);
    Json::Value document;
    ASSERT_TRUE(Json::Reader().parse(post.body, document));
    EXPECT_EQ(document["events"][0]["project"].asString(), kKey);
    EXPECT_EQ(document["events"][0]["ingesttype"].asString(), "pendra");
  }
  // Done before the logs are searched, so that lines written during shutdown are searched too.
  IngestWrapper::destroyInstance();
  for (const std::string& line : log.messages())
    EXPECT_EQ(line.find(kKey), std::string::npos) << line;
  nelvo::LogTargetRegistry::instance().removeTarget(&runLog);
  const std::string logged = target.all() + runLog.all();
  EXPECT_EQ(logged.find(kKey), std::string::npos) << logged;
  // Shows that the request was logged at all, with the key replaced. On an empty log the search
  // above would pass without proving anything.
  EXPECT_NE(logged.find("api_key=<redacted>"), std::string::npos) << logged;
}

// Needs neither a server nor a wrapper, only files, hence no fixture.
TEST(IngestKeySettingTest, ReadFromTheDeploymentFile) {
  testsupport::TempDir dir;
  std::string key;
  EXPECT_FALSE(AnalyticsFramework::ServiceHosts::ReadIngestApiKey(dir / "missing.json", key));
  // Well-formed JSON, but an array instead of an object: it has to be refused just like a missing
  // file.
  testsupport::WriteFile(dir / "bad.json", "[1]");
  EXPECT_FALSE(AnalyticsFramework::ServiceHosts::ReadIngestApiKey(dir / "bad.json", key));
  ASSERT_TRUE(AnalyticsFramework::ServiceHosts::ReadIngestApiKey(
      build_paths::kAnalyticsDeploymentFile, key));
  EXPECT_EQ(key, "zivaduridev-service");
}

// The processor task writes while events go out and ends before the wrapper does.
TEST_F(IngestWrapperTest, DestroyingWaitsForTheProcessorTask) {
  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  std::atomic<bool> readerDone{false};
  // Holds the processor task back until the test lets it go. The lambda uses the test's locals by
  // reference, which works because the wrapper's destruction, joined below, waits for the task.
  IngestWrapper::setCpuDetailsReaderForTesting([&](std::map<std::string, std::string>& details) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return release; });
    details["name"] = "Slow Processor";
    readerDone = true;
    return true;
  });
  Context();
  Wrapper().initialize(false);
  std::atomic<bool> destroyed{false};
  // No atomic is needed: one thread writes it and the test reads it only after joining that
  // thread.
  bool doneBeforeDestroyed = false;
  std::thread destroyer([&] {
    IngestWrapper::destroyInstance();
    // Taken right after `destroyInstance` returns; it is true only if the reader had finished by
    // then.
    doneBeforeDestroyed = readerDone.load();
    destroyed = true;
  });
  // Gives the other thread time to enter `destroyInstance`. If it starts late the check below
  // still passes, so a slow machine causes no false failure.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(destroyed.load());
  {
    // Changed under the mutex, or the reader could test the flag, miss the notification and then
    // wait for good.
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  destroyer.join();
  EXPECT_TRUE(doneBeforeDestroyed);
}

TEST_F(IngestWrapperTest, SendersOnFourThreadsWhileTheTaskWrites) {
  // The delay makes it likely that the processor's name is written while the senders are at work.
  IngestWrapper::setCpuDetailsReaderForTesting([](std::map<std::string, std::string>& details) {
    std::this_thread::sleep_for(5ms);
    details["name"] = "Late Processor";
    return true;
  });
  Context();
  Wrapper().initialize(false);
  constexpr int kEach = 10;
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value, as the loop changes it while the threads run.
    senders.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) {
        IngestWrapper::getInstance()->sendEvent("zeq-thread", "t" + std::to_string(t), "type",
                                                "sub", std::to_string(i), {});
        // A base field is written while other threads merge from the base fields. Its value is not
        // checked, because the last writer is not determined.
        IngestWrapper::getInstance()->setCountryCode("C" + std::to_string(t));
      }
    });
  }
  for (std::thread& sender : senders)
    sender.join();
  // Called after the joins, so the marker is queued behind all 4 * 10 = 40 events.
  const std::vector<Fields> sent = Sent();
  EXPECT_EQ(sent.size(), 4u * kEach);
  // The total alone would not show an event lost on one thread and doubled on another; ten for
  // each thread does.
  std::map<std::string, int> perThread;
  for (const Fields& event : sent)
    ++perThread[event.at("event.subcategory")];
  EXPECT_EQ(perThread, (std::map<std::string, int>{
                           {"t0", kEach}, {"t1", kEach}, {"t2", kEach}, {"t3", kEach}}));
}

}  // namespace
}  // namespace analytics_test
