// The onboarding carousel against the testbed's content service on
// 127.0.0.1 (https), with the recording view mediator and ingest wrapper.
#include "services/onboarding_carousel_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <random>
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

// The page text is compared byte for byte, so the order of the keys, the string "false" instead of
// a boolean and the closing newline are part of what the tests pin down. The reply {"cards":[1]}
// reappears unchanged under "data".
constexpr char kSuccess[] = "{\"data\":{\"cards\":[1]},\"error\":\"false\"}\n";
// Expected both when the request fails and when a reply arrives that is no JSON; "data" is then an
// empty object, not missing.
constexpr char kFailure[] = "{\"data\":{},\"error\":\"true\"}\n";

// Waits up to ten seconds (real) for the condition.
using testsupport::WaitUntil;

class OnboardingTest : public servicestest::ContentServiceTest<OnboardingCarouselManager> {
 protected:
  // The base set-up runs first, then the version and locale are fixed so that the request's query
  // can be compared literally: they reappear as osVersion=10.15.7:64 and locale=de_DE.
  void SetUp() override {
    ContentServiceTest::SetUp();
    platform::SetOperatingSystemVersionForTesting(platform::OsVersion{10, 15, 7});
    context_.locale = "de_DE";
  }

  // May be called again within one test, as the loop over replies does, to change what the next
  // request gets.
  void Serve(testbed::ContentReply reply) {
    testbed::AddContentServiceRoutes(server_, {.onboarding = std::move(reply)});
  }
  // Starts the request and waits for its reply.
  void Fetched() {
    // Any state but 1 ends the wait, a failed start (2) as well as a received reply (3), so
    // callers check the outcome themselves. A failing ASSERT in this helper leaves the helper, not
    // the test that called it.
    Manager().startOnboardingWorkflow();
    ASSERT_TRUE(WaitUntil([&] { return Manager().getState() != 1; }));
  }
  // Cuts the value out of the one recorded event:
  // "IngestWrapper::sendEvent(,Onboarding,api,response,12){...}" gives "12". With another number
  // of events or another prefix it returns a text with non-digits in it, so the caller's digit
  // check fails and prints what was there.
  std::string OnlyEventValue() const {
    const Texts events = Events();
    if (events.size() != 1)
      return "<" + std::to_string(events.size()) + " events>";
    const std::string prefix = "IngestWrapper::sendEvent(,Onboarding,api,response,";
    // Searching backwards from position 0 can match at the start alone, which makes this a "starts
    // with" test.
    if (events[0].rfind(prefix, 0) != 0)
      return events[0];
    return events[0].substr(prefix.size(), events[0].find(')') - prefix.size());
  }
};

TEST_F(OnboardingTest, TheRequestNamesItsContextAndCarriesTheThreeHeaders) {
  Serve({.body = "{\"cards\":[1]}"});
  const struct {
    const char* environment;
    std::string token;
    std::string host;
  } cases[] = {
      {"PROD", "", "127.0.0.1:" + std::to_string(server_.port())},
      {"STAGE", "Bearer eyJ.t", "localhost:" + std::to_string(server_.port())},
  };
  for (const auto& c : cases) {
    // The next Manager() call has to begin in state 0 and under the settings made below. Clearing
    // the requests as well lets each case expect exactly one.
    manager_.reset();
    server_.ClearRequests();
    context_.config.setEnvironment(c.environment);
    record_->bearerToken = c.token;
    Fetched();
    const std::vector<testbed::RecordedRequest> requests = server_.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const testbed::RecordedRequest& request = requests[0];
    EXPECT_EQ(request.method, "GET");
    // The locale and the system version in this target are the values fixed in SetUp.
    EXPECT_EQ(request.target, std::string(testbed::kOnboardingPath) +
                                  "VDQC?locale=de_DE&productVersion=2.6.0.44&osVersion=10.15.7:64"
                                  "&platform=mac");
    EXPECT_EQ(request.header("Host"), c.host);
    EXPECT_EQ(request.header("x-api-key"), kKey);
    // Signed out, the header goes out empty ("Authorization:"), which the
    // test server's parser does not keep: the connector's tests read it raw.
    EXPECT_EQ(request.header("Authorization"), c.token);
    EXPECT_EQ(request.header("x-context-guid"), context_.config.getContextGuid());
    // Without this check the comparison above would also pass with an empty identifier on both
    // sides.
    EXPECT_FALSE(context_.config.getContextGuid().empty());
  }
  // Looks through the log lines of both cases: the key belongs in the request header and must not
  // turn up in the log.
  for (const std::string& line : LogCapture::messages())
    EXPECT_EQ(line.find(kKey), std::string::npos) << line;
}

// The page asks before the reply: the spinner now, the content when the
// reply comes, without another ask.
TEST_F(OnboardingTest, APageThatAskedFirstGetsTheContentFromTheReply) {
  // The held reply keeps the manager in state 1 for as long as the test needs, so the page's ask
  // is certain to come first.
  Serve({.body = "{\"cards\":[1]}", .faults = {.hold = true}});
  Manager().startOnboardingWorkflow();
  ASSERT_TRUE(server_.WaitForHeld(1, platform::Timing::Nominal(10000)));
  Manager().showOnboarding();
  EXPECT_EQ(Page(), Texts{"ViewMediator::showOnboardingSpinner"});
  EXPECT_EQ(Manager().getState(), 1);
  server_.ReleaseHeld();
  // Waits for the message and not for state 4, because the state changes under the lock and the
  // message goes out after it; a wait on the state could read Page() too early.
  ASSERT_TRUE(WaitUntil([&] { return Page().size() == 2; }));
  EXPECT_EQ(Manager().getState(), 4);
  EXPECT_EQ(Page(), (Texts{"ViewMediator::showOnboardingSpinner",
                           std::string("ViewMediator::loadOnboarding(") + kSuccess + ")"}));
  // State 4 is final: another ask brings neither a spinner nor the content again, and no second
  // request.
  Manager().showOnboarding();
  EXPECT_EQ(Page().size(), 2u);
  EXPECT_EQ(server_.Requests().size(), 1u);
}

// A page that asks in state 0 starts the request itself.
TEST_F(OnboardingTest, AskingBeforeTheWorkflowStartsTheRequest) {
  Serve({.body = "{\"cards\":[1]}"});
  Manager().showOnboarding();
  ASSERT_TRUE(WaitUntil([&] { return Page().size() == 2; }));
  EXPECT_EQ(Manager().getState(), 4);
  EXPECT_EQ(Page(), (Texts{"ViewMediator::showOnboardingSpinner",
                           std::string("ViewMediator::loadOnboarding(") + kSuccess + ")"}));
  // Starting the workflow after the content was handed over must not send a second request.
  Manager().startOnboardingWorkflow();
  EXPECT_EQ(server_.Requests().size(), 1u);
}

// The state follows the request and the text follows the parsing, which the HTML case separates:
// state 3 and an event without error properties, yet the failure text. For a 404 the body becomes
// the error description and the status the sub error code; an empty 200 reports response-empty
// with sub code 0.
TEST_F(OnboardingTest, RepliesBecomeStatesEventsAndPageTexts) {
  const struct {
    const char* name;
    testbed::ContentReply reply;
    int32_t state;
    const char* text;
    std::string properties;  // of the one event, after its value
  } cases[] = {
      {"content", {.body = "{\"cards\":[1]}"}, 3, kSuccess, ""},
      {"404 with a body",
       {.status = 404, .body = "gone"},
       2,
       kFailure,
       "{event.error_code=710;event.error_desc=gone;event.error_type=kep;vdq.sub_error_code=404}"},
      {"200 empty",
       {.body = ""},
       2,
       kFailure,
       "{event.error_code=710;event.error_desc=response-empty;event.error_type=kep;"
       "vdq.sub_error_code=0}"},
      {"200 HTML", {.body = "<html></html>", .content_type = "text/html"}, 3, kFailure, ""},
  };
  for (const auto& c : cases) {
    // The case before left its manager in the final state 4, so each case needs a new one and an
    // empty record.
    manager_.reset();
    record_->clearCalls();
    Serve(c.reply);
    Fetched();
    EXPECT_EQ(Manager().getState(), c.state) << c.name;
    // Nobody has asked yet, so the text must be kept and not sent.
    EXPECT_TRUE(Page().empty()) << c.name;
    const Texts events = Events();
    ASSERT_EQ(events.size(), 1u) << c.name;
    // The value is the elapsed time in milliseconds.
    const std::string value = OnlyEventValue();
    // The digit check below finds nothing wrong with an empty string, so emptiness is ruled out
    // separately.
    EXPECT_FALSE(value.empty()) << c.name;
    EXPECT_EQ(value.find_first_not_of("0123456789"), std::string::npos) << value;
    // Takes what follows the first ')': nothing for a plain event, otherwise the braces with the
    // properties. With no ')' at all, npos + 1 wraps to 0 and the whole event is compared, which
    // shows up as a mismatch.
    EXPECT_EQ(events[0].substr(events[0].find(')') + 1), c.properties) << c.name;
    // The page asks afterwards: the text at once, and only once.
    Manager().showOnboarding();
    // The second ask must add nothing to the single message expected below.
    Manager().showOnboarding();
    EXPECT_EQ(Page(), Texts{std::string("ViewMediator::loadOnboarding(") + c.text + ")"}) << c.name;
    EXPECT_EQ(Manager().getState(), 4) << c.name;
  }
}

// The connector takes one request at a time: a second start while one is
// held fails, is reported and leaves the failure text.
TEST_F(OnboardingTest, ARequestThatCannotStartIsReported) {
  Serve({.body = "{\"cards\":[1]}", .faults = {.hold = true}});
  Manager().startOnboardingWorkflow();
  ASSERT_TRUE(server_.WaitForHeld(1, platform::Timing::Nominal(10000)));
  // Called directly, so that a second start reaches the connector while the first request is still
  // held. The checks follow without a wait: the failed start is dealt with on this thread before
  // the call returns.
  Manager().fetchOnboardingData();
  EXPECT_EQ(Manager().getState(), 2);
  const Texts events = Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("{event.error_code=710;event.error_desc=request-failed;"
                           "event.error_type=kep;vdq.sub_error_code=4}"),
            std::string::npos)
      << events[0];
  EXPECT_TRUE(LogCapture::contains("Onboarding Carousel get request Failed: 4"));
  // Released after the checks, since the first request's reply could otherwise add an event or
  // change state 2 while they run.
  server_.ReleaseHeld();
}

// The reply and the page's ask meet at varying moments: the content reaches
// the page exactly once, never before the spinner.
TEST_F(OnboardingTest, TheContentIsHandedOverOnceWhateverTheOrder) {
  Serve({.body = "{\"cards\":[1]}", .faults = {.hold = true}});
  // The fixed seed gives the same 40 delays in every run, each from 0 to 2999 microseconds, so
  // that the ask lands sometimes before and sometimes after the reply.
  std::mt19937 random(7);
  for (int round = 0; round < 40; ++round) {
    manager_.reset();
    record_->clearCalls();
    Manager().startOnboardingWorkflow();
    ASSERT_TRUE(server_.WaitForHeld(1, platform::Timing::Nominal(10000)));
    const auto delay = std::chrono::microseconds(random() % 3000);
    std::thread page([&] {
      std::this_thread::sleep_for(delay);
      Manager().showOnboarding();
    });
    server_.ReleaseHeld();
    // The thread uses this round's manager and delay, so it has to end before the next round
    // resets the manager.
    page.join();
    const std::string load = std::string("ViewMediator::loadOnboarding(") + kSuccess + ")";
    ASSERT_TRUE(WaitUntil([&] { return record_->contains(load); })) << round;
    // Anything more would come within the completion's return.
    manager_->stop();
    const Texts calls = Page();
    ASSERT_EQ(std::count(calls.begin(), calls.end(), load), 1) << round;
    // With the content last, a spinner can only have come before it. The number of messages is
    // left open, because a page that asks after the reply gets no spinner.
    EXPECT_EQ(calls.back(), load) << round;
  }
}

// Destroyed while its request stalls: the request is cancelled and the
// manager gone within a second, nothing handed to the page.
TEST_F(OnboardingTest, DestructionDuringAStalledRequestReturnsPromptly) {
  Serve({.body = "{\"cards\":[1]}", .faults = {.hold = true}});
  // Asking in state 0 starts the request and leaves a page waiting, the case in which a late
  // completion would have someone to send to.
  Manager().showOnboarding();
  ASSERT_TRUE(server_.WaitForHeld(1, platform::Timing::Nominal(10000)));
  const auto start = std::chrono::steady_clock::now();
  // The reply is still held, so the destructor cannot return quickly by receiving it; it has to
  // cancel the request.
  manager_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(Page(), Texts{"ViewMediator::showOnboardingSpinner"});
  // A cancelled request is not reported as a failed one.
  EXPECT_TRUE(Events().empty());
  server_.ReleaseHeld();
}

TEST_F(OnboardingTest, PageReportsBecomeEventsWithoutAManager) {
  // Numbers, booleans and strings give plain text ("sequence":3 and "2" become 3 and 2). An object
  // as value becomes empty, an array as sequence leaves "ui.sequence=", and an empty errorCode
  // adds no property. Unknown render types and data that cannot be parsed send no event.
  const struct {
    const char* data;
    bool render;
    std::string event;  // empty: none
  } cases[] = {
      {R"({"type":"screen","view_type":"full"})", true,
       "IngestWrapper::sendEvent(,Onboarding,render,screen,){ui.view_type=full}"},
      {R"({"type":"card","value":"c1","sequence":3})", true,
       "IngestWrapper::sendEvent(,Onboarding,render,card,c1){ui.sequence=3}"},
      {R"({"type":"card","value":"c1","sequence":"2","errorCode":"E1","errorType":"net",)"
       R"("errorDesc":"down"})",
       true,
       "IngestWrapper::sendEvent(,Onboarding,render,card,c1){event.error_code=E1;"
       "event.error_desc=down;event.error_type=net;ui.sequence=2}"},
      {R"({"type":"card","value":{"a":1},"sequence":[1],"errorCode":""})", true,
       "IngestWrapper::sendEvent(,Onboarding,render,card,){ui.sequence=}"},
      {R"({"type":"other"})", true, ""},
      {"not json", true, ""},
      {R"({"context_guid":"g-1","type":"click","subType":"next","value":"c2","sequence":4,)"
       R"("count":true})",
       false,
       "IngestWrapper::sendEvent(g-1,Onboarding,click,next,c2){event.count=true;ui.sequence=4}"},
      {"[", false, ""},
  };
  for (const auto& c : cases) {
    record_->clearCalls();
    if (c.render)
      OnboardingCarouselManager::SendRenderEvent(c.data);
    else
      OnboardingCarouselManager::SendActionEvent(c.data);
    EXPECT_EQ(Events(), c.event.empty() ? Texts{} : Texts{c.event}) << c.data;
  }
}

TEST(ContentServiceSettingsTest, TheKeyComesFromTheDeploymentFile) {
  testsupport::TempDir dir;
  // The starting text shows that a successful read replaces what the caller passed in.
  std::string key = "untouched";
  testsupport::WriteFile(dir / "a.json", R"({"contentApiKey":"k-1"})");
  EXPECT_TRUE(ContentServiceSettings::ReadApiKey(dir / "a.json", key));
  EXPECT_EQ(key, "k-1");
  // A value that is no string, a top level that is no object, broken JSON and a missing entry each
  // have to make the read fail, like the missing file below.
  for (const char* text : {R"({"contentApiKey":7})", "[]", "{", "{}"}) {
    testsupport::WriteFile(dir / "b.json", text);
    EXPECT_FALSE(ContentServiceSettings::ReadApiKey(dir / "b.json", key)) << text;
  }
  EXPECT_FALSE(ContentServiceSettings::ReadApiKey(dir / "missing.json", key));
}

}  // namespace
