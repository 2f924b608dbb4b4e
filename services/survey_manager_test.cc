// The survey against the testbed's content service on 127.0.0.1 (https),
// with the recording view mediator, onboarding manager and ingest wrapper.
#include "services/survey_manager.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "analytics_wrappers/ingest_wrapper.h"
#include "analytics_wrappers/testing/recording_analytics.h"
#include "api/application_context.h"
#include "api/testing/fake_application_context.h"
#include "platform/machine.h"
#include "platform/net/tls_settings.h"
#include "platform/os_version.h"
#include "services/content_service_settings.h"
#include "services/testing/content_service_test.h"
#include "testbed/server/test_certificates.h"
#include "testbed/server/test_server.h"
#include "testbed/services/content_services.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/net_test_support.h"
#include "testbed/support/test_support.h"

namespace {

using testsupport::LogCapture;
using Texts = std::vector<std::string>;

// Valid JSON, sent to the manager as text inside a report. The tests compare the posted body and
// the event's value with it byte for byte, so it also shows that the answers are not written anew
// on the way.
constexpr char kAnswers[] = "{\"q1\":\"a\",\"q2\":[1,2]}";

using testsupport::WaitUntil;

// A page report's JSON text.
std::string Report(const std::string& type, const std::string& data,
                   const std::string& intent = "Intent") {
  // `data` goes in as a JSON string, not as a nested value: the quotes of the answers are escaped
  // here, and the manager gets the plain text back when it reads the report.
  Json::Value root;
  root["type"] = type;
  root["data"] = data;
  root["intentCategory"] = intent;
  return Json::writeString(Json::StreamWriterBuilder(), root);
}

// A manager stands for one run: it is created on the first `Manager()` call, and
// `manager_.reset()` ends it. The server, its recorded requests and the call record outlive it, so
// a test that starts a second run clears what it does not want to count.
class SurveyTest : public servicestest::ContentServiceTest<SurveyManager> {
 protected:
  // The base comes first, as it sets up the server and the context. The version and the locale are
  // fixed because they show up in the questionnaire's query, as `osVersion=11.2.3:64` and
  // `locale=fr_FR`.
  void SetUp() override {
    ContentServiceTest::SetUp();
    platform::SetOperatingSystemVersionForTesting(platform::OsVersion{11, 2, 3});
    context_.locale = "fr_FR";
  }

  // May be called again on the same server: the failure cases do so and rely on the newest replies
  // being the ones served.
  void Serve(testbed::ContentServiceConfig config = {}) {
    testbed::AddContentServiceRoutes(server_, config);
  }
  // Starts the request and waits for its completion's last step, its event.
  void Fetched() {
    // Counted before the start, so an event that arrives at once is still seen as new. A failed
    // assertion here leaves this helper but not the calling test.
    const size_t before = Events().size();
    Manager().startSurveyWorkflow();
    ASSERT_TRUE(WaitUntil([&] { return Events().size() > before; }));
  }
  // The product code is upper case in the path, although the context holds it as "vdqc".
  std::vector<testbed::RecordedRequest> Posts() const {
    return server_.RequestsTo(testbed::AnswersPath("VDQC"));
  }
  // Waits for `count` events.
  bool EventsReach(size_t count) {
    return WaitUntil([&] { return Events().size() >= count; });
  }
};

TEST_F(SurveyTest, AQuestionnaireIsHandedToThePage) {
  Serve();
  EXPECT_TRUE(Manager().isSurveyUnavailable());
  Fetched();
  EXPECT_EQ(Manager().getState(), 3);
  EXPECT_FALSE(Manager().isSurveyUnavailable());
  EXPECT_EQ(Page(),
            Texts{"ViewMediator::loadSurvey({\"data\":{\"questions\":[]},\"error\":\"false\"}\n)"});
  // The event's last value changes from run to run, so the text is split: the fixed part must
  // match exactly, and what stands between it and the closing parenthesis must be digits. An
  // ending of `request,12)` gives "12".
  const std::string event = Events()[0];
  const std::string prefix = "IngestWrapper::sendEvent(,UserSignals,api,request,";
  ASSERT_EQ(event.rfind(prefix, 0), 0u) << event;
  const std::string value = event.substr(prefix.size(), event.size() - prefix.size() - 1);
  EXPECT_FALSE(value.empty());
  EXPECT_EQ(value.find_first_not_of("0123456789"), std::string::npos) << event;
  // Only once per run.
  Manager().startSurveyWorkflow();
  const std::vector<testbed::RecordedRequest> requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, std::string(testbed::kQuestionnairePath) +
                                    "VDQC?locale=fr_FR&productVersion=2.6.0.44&osVersion="
                                    "11.2.3:64&platform=mac");
  EXPECT_EQ(requests[0].header("x-context-guid"), context_.config.getContextGuid());
  EXPECT_EQ(requests[0].header("x-api-key"), kKey);
}

// Covers the service's refusal and an empty success, which also counts as a failure: with no body
// to describe it, the description is `get-request-empty` and the sub code repeats 709 in place of
// an HTTP status.
TEST_F(SurveyTest, AQuestionnaireThatCannotBeHadIsReported) {
  const std::string failure = "ViewMediator::loadSurvey({\"data\":{},\"error\":\"true\"}\n)";
  const struct {
    const char* name;
    testbed::ContentReply reply;
    bool inApp;
    Texts page;
    std::string properties;
  } cases[] = {
      {"503 with a body",
       {.status = 503, .body = "busy"},
       false,
       {failure},
       "{event.error_code=709;event.error_desc=busy;event.error_type=kep;vdq.sub_error_code=503}"},
      {"503 in an in-app installer",
       {.status = 503, .body = "busy"},
       true,
       {},
       "{event.error_code=709;event.error_desc=busy;event.error_type=kep;vdq.sub_error_code=503}"},
      {"200 empty",
       {.body = ""},
       false,
       {failure},
       "{event.error_code=709;event.error_desc=get-request-empty;event.error_type=kep;"
       "vdq.sub_error_code=709}"},
  };
  for (const auto& c : cases) {
    // A new manager for each case, as one manager requests the questionnaire once. It goes before
    // the record is cleared, so nothing it still sends can land among the next case's calls.
    manager_.reset();
    record_->clearCalls();
    context_.config.setValue("isInAppInstaller", c.inApp ? "true" : "false");
    Serve({.questionnaire = c.reply});
    Fetched();
    EXPECT_EQ(Manager().getState(), 2) << c.name;
    EXPECT_TRUE(Manager().isSurveyUnavailable()) << c.name;
    EXPECT_EQ(Page(), c.page) << c.name;
    // Checked both ways: the carousel must appear in the in-app case and must stay away in the
    // others, where the page gets the failure text.
    EXPECT_EQ(record_->contains("OnboardingCarouselManager::showOnboarding"), c.inApp) << c.name;
    const Texts events = Events();
    ASSERT_EQ(events.size(), 1u) << c.name;
    // Keeps what follows the first closing parenthesis, the properties, and so drops the value
    // that varies: `sendEvent(...,12){a=b}` leaves `{a=b}`.
    EXPECT_EQ(events[0].substr(events[0].find(')') + 1), c.properties) << c.name;
  }
}

// A summary's answers are posted once, as they came.
TEST_F(SurveyTest, TheSummaryPostsItsAnswersOnce) {
  Serve();
  Fetched();
  // Drops the questionnaire's own event and page call, so that the summary's rendering is event 0
  // and the end of its post is event 1.
  record_->clearCalls();
  Manager().sendSummaryRenderEvent(Report("summary", kAnswers));
  ASSERT_TRUE(EventsReach(2));
  ASSERT_TRUE(WaitUntil([&] { return Posts().size() == 1; }));
  // The state is already 4, so this second summary is reported as rendered but must not post
  // again.
  Manager().sendSummaryRenderEvent(Report("summary", kAnswers));
  const testbed::RecordedRequest post = Posts()[0];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.body, kAnswers);
  EXPECT_EQ(post.header("Content-Type"), "application/json");
  EXPECT_EQ(post.header("x-api-key"), kKey);
  EXPECT_FALSE(post.has_header("x-context-guid"));
  EXPECT_EQ(Manager().getState(), 4);
  const Texts events = Events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], std::string("IngestWrapper::sendEvent(,UserSignals:Summary,render,"
                                   "component,") +
                           kAnswers + ")");
  EXPECT_EQ(events[1].rfind("IngestWrapper::sendEvent(,UserSignals,api,response,", 0), 0u)
      << events[1];
  EXPECT_EQ(events[1].back(), ')') << events[1];  // no error properties
  Manager().submitSurveyAnswers();
  // Waits for the workers, so the counts below are final: a second post, had one been started,
  // would have been recorded by now.
  Manager().stop();
  EXPECT_EQ(Posts().size(), 1u);
  EXPECT_EQ(Events().size(), 3u);  // the second summary's rendering only
  for (const std::string& line : LogCapture::messages())
    EXPECT_EQ(line.find(kKey), std::string::npos) << line;
}

TEST_F(SurveyTest, AnswersThatCannotBePostedAreReported) {
  Serve({.answers = {.status = 500, .body = "failed"}});
  // Not JSON: nothing posted.
  Manager().sendSummaryRenderEvent(Report("question", "{\"q1\":"));
  // The broken answers were kept when the report came in, and are checked here. They fail as JSON,
  // which gives code 712 and no request; a refusal by the service gives 709 instead.
  Manager().submitSurveyAnswers();
  Texts events = Events();
  ASSERT_EQ(events.size(), 2u);
  // A report that is not a summary takes its category from `intentCategory` and is sent as
  // `preferences` without its data. It does not post the answers by itself.
  EXPECT_EQ(events[0], "IngestWrapper::sendEvent(,Intent,render,preferences,)");
  EXPECT_EQ(events[1].rfind("IngestWrapper::sendEvent(,UserSignals,api,response,){"
                            "event.error_code=712;event.error_desc=* Line 1",
                            0),
            0u)
      << events[1];
  // The answers go with the event as they came, here `{"q1":`. The brace after them closes the
  // list of properties and is not part of the answers.
  EXPECT_NE(events[1].find(";event.error_type=kep;vdq.params={\"q1\":}"), std::string::npos)
      << events[1];

  // Refused by the service: the error and the answers go with the event.
  manager_.reset();
  record_->clearCalls();
  // No questionnaire was requested in this run: a summary is posted from state 0 as well as from
  // state 3.
  Manager().sendSummaryRenderEvent(Report("summary", kAnswers));
  ASSERT_TRUE(EventsReach(2));
  events = Events();
  EXPECT_EQ(events[1].substr(events[1].find(')') + 1),
            std::string("{event.error_code=709;event.error_desc=failed;event.error_type=kep;"
                        "vdq.params=") +
                kAnswers + ";vdq.sub_error_code=500}");
  // The server was not cleared between the two runs, so a count of one also proves that the broken
  // answers of the first run never reached it.
  EXPECT_EQ(Posts().size(), 1u);
}

// The end of a run that never showed the survey reports that no answers came;
// a page that closed the survey first has nothing posted.
TEST_F(SurveyTest, EndsWithoutAnswers) {
  Serve();
  Manager().submitSurveyAnswers();
  // With no answers kept, the empty text goes through the same JSON check and fails with the
  // reader's own message. `userAnswer-empty` takes the place of the missing answers. The whole
  // text is compared, so a change in the JSON library's wording would show up here.
  EXPECT_EQ(Events(),
            Texts{"IngestWrapper::sendEvent(,UserSignals,api,response,){event.error_code=712;"
                  "event.error_desc=* Line 1, Column 1\n  Syntax error: value, object or array "
                  "expected.\n;event.error_type=kep;vdq.params=userAnswer-empty}"});

  manager_.reset();
  record_->clearCalls();
  // State 4 is final, so the summary that follows still yields its rendering event, while neither
  // it nor the later submit posts or reports anything more.
  Manager().setSurveyState(4);
  Manager().sendSummaryRenderEvent(Report("summary", kAnswers));
  Manager().submitSurveyAnswers();
  EXPECT_EQ(Events(), Texts{std::string("IngestWrapper::sendEvent(,UserSignals:Summary,render,"
                                        "component,") +
                            kAnswers + ")"});
  EXPECT_TRUE(Posts().empty());
}

TEST_F(SurveyTest, AnswerClicksBecomeEvents) {
  // Types are matched with their case: "Answered" becomes `continue` and keeps its data, "Skipped"
  // and "back" lose theirs, and "something-else" passes through with its data, while lower-case
  // "answered" gives no event. Data or a category that is not a string becomes empty text instead
  // of stopping the event.
  const struct {
    std::string data;
    std::string event;  // empty: none
  } cases[] = {
      {Report("Answered", "q1=a", "Prefs"), "IngestWrapper::sendEvent(,Prefs,click,continue,q1=a)"},
      {Report("Skipped", "q1=a", "Prefs"), "IngestWrapper::sendEvent(,Prefs,click,skip,)"},
      {Report("back", "q1=a", "Prefs"), "IngestWrapper::sendEvent(,Prefs,click,back,)"},
      {Report("something-else", "other", "Prefs"),
       "IngestWrapper::sendEvent(,Prefs,click,something-else,other)"},
      {R"({"type":"Answered","data":{"q":1},"intentCategory":["x"]})",
       "IngestWrapper::sendEvent(,,click,continue,)"},
      {Report("answered", "x"), ""},
      {"not json", ""},
  };
  for (const auto& c : cases) {
    record_->clearCalls();
    // The events are read right after the call, without waiting, so the click must be reported
    // before the call returns.
    Manager().sendAnswerClickEvent(c.data);
    EXPECT_EQ(Events(), c.event.empty() ? Texts{} : Texts{c.event}) << c.data;
  }
}

TEST_F(SurveyTest, BothRequestsCarryTheBearerToken) {
  Serve();
  for (const std::string token : {"", "Bearer eyJ.s"}) {
    // Both requests are made once per manager, so each token needs a new one. Clearing the
    // server's list as well makes the expected count two for either token.
    manager_.reset();
    server_.ClearRequests();
    record_->bearerToken = token;
    Fetched();
    Manager().sendSummaryRenderEvent(Report("summary", kAnswers));
    // Waits for the answers' post to end, so both requests are on the server's list before it is
    // read.
    Manager().stop();
    const std::vector<testbed::RecordedRequest> requests = server_.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // Signed out, the header goes out empty ("Authorization:"), which the
    // test server's parser does not keep: the connector's tests read it raw.
    for (const testbed::RecordedRequest& request : requests)
      EXPECT_EQ(request.header("Authorization"), token) << request.method;
  }
}

// Destroyed while the answers' post stalls: it waits for the post, which
// then ends with its event.
TEST_F(SurveyTest, DestructionWaitsForAStalledPost) {
  Serve({.answers = {.faults = {.hold = true}}});
  Manager().sendSummaryRenderEvent(Report("summary", kAnswers));
  // The teardown must meet a post that is really under way, so the test goes on only once the
  // server is holding it.
  ASSERT_TRUE(server_.WaitForHeld(1, platform::Timing::Nominal(10000)));
  std::atomic<bool> destroyed{false};
  std::thread teardown([&] {
    manager_.reset();
    destroyed = true;
  });
  // Gives a destructor that does not wait the time to finish and set the flag. A slow machine can
  // only make this check pass, not fail without cause.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(destroyed);
  // Must come before the join: until the reply is released, the teardown thread is still waiting
  // for the post.
  server_.ReleaseHeld();
  teardown.join();
  EXPECT_TRUE(destroyed);
  const Texts events = Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].back(), ')') << events[1];
}

// A questionnaire still on its way when the run ends is cancelled: nothing
// reaches the page.
TEST_F(SurveyTest, DestructionCancelsAStalledQuestionnaire) {
  Serve({.questionnaire = {.body = "{}", .faults = {.hold = true}}});
  Manager().startSurveyWorkflow();
  ASSERT_TRUE(server_.WaitForHeld(1, platform::Timing::Nominal(10000)));
  const auto start = std::chrono::steady_clock::now();
  manager_.reset();
  // The server is still holding the reply, so so quick an end can only come from cancelling the
  // request, not from an answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(Page().empty());
  // Released only after the checks, so the reply cannot have helped the destructor to finish.
  server_.ReleaseHeld();
}

}  // namespace
