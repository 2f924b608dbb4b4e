/*
 * Drives the hosted-event wrapper against a local test server and checks the events as posted:
 * their codes, their elements and the exact order and values of their parameters. The fixture
 * makes the wrapper on first use and, where a test asks for it, a context with the run's values. A
 * test calls the wrapper, collects the posts through Sent, which queues a marker and waits for it
 * to arrive, and compares the parsed events. Because the wrapper outlives single calls, its flags
 * and cached texts carry over within a test until destroyInstance, and a second collection needs
 * the server's recorded requests cleared first.
 */
#include "analytics_wrappers/qev_wrapper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "analytics/analytics_utils.h"
#include "analytics/testing/analytics_test_fixture.h"
#include "api/testing/fake_application_context.h"
#include "nelvoutils/os_utils.h"
#include "platform/os_version.h"
#include "testbed/support/log_capture.h"

namespace analytics_test {
namespace {

using namespace std::chrono_literals;

// The "eventType" by which Sent knows its own event. A test must not send it itself, since Sent
// leaves such events out of its result and takes them as the end of the queue.
constexpr char kMarker[] = "zeq-test-marker";

// Keeps the order that the wrapper's life depends on: server and system version first, then the
// wrapper and the context on demand, and the teardown in reverse. A test that does not call
// Context() runs without an installed context.
class QEVWrapperTest : public ServiceTest {
 protected:
  // The version is fixed before the first Wrapper() call because the wrapper's constructor takes
  // the system texts. Version 12, 6, 3 is what the common block is later expected to show as
  // "12.6.3".
  void SetUp() override {
    ServiceTest::SetUp();
    platform::SetOperatingSystemVersionForTesting(platform::OsVersion{12, 6, 3});
  }
  // The wrapper goes first: its destruction still sends what is queued, so the server must still
  // be there, and events are built from the context, so that is released after it.
  void TearDown() override {
    QEVWrapper::destroyInstance();
    context_.reset();
    ServiceTest::TearDown();
  }

  // Looks the singleton up anew on each call, so after destroyInstance the next call makes a fresh
  // wrapper. A reference kept across destroyInstance would dangle.
  QEVWrapper& Wrapper() { return *QEVWrapper::getInstance(); }

  // A run's context with every value the common block reads.
  coretest::FakeApplicationContext& Context() {
    // Built on the first call; later calls return the same object with whatever the test has
    // changed since, and do not restore the defaults below.
    if (!context_) {
      context_ = std::make_unique<coretest::FakeApplicationContext>();
      context_->config.setValue("sapCode", "phsp");
      context_->config.setValue("contextParams", R"({"referrer":"web"})");
      context_->tvdVersion = "6.1.0.587";
      context_->sessionId = "5A1E0C62-0D1B-4E0C-9A6B-6A4C0B0E2F11";
      context_->workflowId = "{cli-workflow}";
      context_->zeqInstallerWorkflowId = "{cli-installer-workflow}";
      context_->locale = "de_DE";
      context_->isJBWWorkflow = "true";
      IUserProfile& profile = *context_->userProfile;
      profile.userId = "9F3A21@TalvoID";
      profile.countryCode = "DE";
      profile.orgIdList = "org-1,org-2";
    }
    return *context_;
  }

  // Every event queued before now, in the order sent: a marker event goes last and the
  // worker posts one at a time, so once the marker is in, the rest are too.
  std::vector<PostedEvent> Sent() {
    // The marker goes through the same queue as the events before it. A marker from an earlier
    // call that the server still holds would end the loop too soon, so tests that collect twice
    // call ClearRequests in between.
    Wrapper().sendServiceEvent(kMarker);
    // Waits for one more request per round and then reads the whole record again from the start.
    // With two events queued, the marker is the third post: rounds one and two may find no marker,
    // and the third returns both events.
    for (size_t wanted = 1;; ++wanted) {
      // An EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
      // function that returns one.
      EXPECT_TRUE(server.WaitForRequests(wanted, 300s));
      std::vector<PostedEvent> events;
      bool marked = false;
      for (const auto& post : Posts(testbed::kHostedEventPath)) {
        PostedEvent event = ReadHostedEvent(post.body);
        // An event without "eventType", such as a download milestone, yields an empty optional,
        // which never equals the marker, so it is kept.
        if (event.param("eventType") == kMarker)
          marked = true;
        else
          events.push_back(event);
      }
      // The bound ends the loop when the marker does not arrive; the caller then gets the events
      // read so far, and its own checks show what is lacking.
      if (marked || wanted > 100)
        return events;
    }
  }

  // The events' codes, or their "eventType" for service events.
  static Names Codes(const std::vector<PostedEvent>& events) {
    Names codes;
    // Service events share one code, so their "eventType" tells them apart. One that lacks it
    // shows up as an empty name instead of disappearing from the list.
    for (const PostedEvent& event : events)
      codes.push_back(event.code == "TVDC_SERVICE" ? event.param("eventType").value_or("")
                                                   : event.code);
    return codes;
  }

  // Null until Context() is first called. Tests use it directly only after that call.
  std::unique_ptr<coretest::FakeApplicationContext> context_;
};

// Compares whole lists, so an added, lost or moved parameter fails the test, not just a wrong
// value. A new common parameter has to be entered at its place in the name lists and, for the full
// event, in the value list too.
TEST_F(QEVWrapperTest, TheCommonBlockInItsOrderWithAndWithoutTheRunsValues) {
  const std::string osVersion = "12.6.3";
  int32_t bitness = 0;
  // Asked of the system rather than written down, so that the test holds on machines of either
  // bitness.
  ASSERT_TRUE(GetCurrentOSBitness(bitness));
  const std::string bits = std::to_string(bitness);

  // No context installed: what it would give is empty, and the values left out when empty
  // are left out; the workflow ids come from the shared files.
  Wrapper().sendServiceEvent("zeq-launch");
  std::vector<PostedEvent> bare = Sent();
  ASSERT_EQ(bare.size(), 1u);
  EXPECT_EQ(bare[0].code, "TVDC_SERVICE");
  EXPECT_EQ(bare[0].elements, (Names{"eventGuid", "eventDts", "eventCode", "eventSubCode",
                                     "eventSource", "eventParamData"}));  // no userGuid
  // Six names of the full list below are left out here: product id, version downloading, version
  // on machine, country code, organization ids and "event.user_guid". Others, such as
  // "zeqSessionID", are sent although their value is empty.
  EXPECT_EQ(bare[0].paramNames,
            (Names{"OS", "TVDC_Install_Mode", "TVDC_ZEQ_Version", "OSBit", "TVDC_OSBitness",
                   "zeqSessionID", "webContext", "source", "zeqWorkflowID",
                   "zeqInstallerWorkflowID", "OSVersion", "OS_Lang", "jbwWorkflow", "eventType",
                   "TimeStamp", "event.guid", "event.dts_end"}));
  // The expected id comes from the framework's own function, so the check rests on a repeated call
  // returning the id already stored.
  EXPECT_EQ(bare[0].param("zeqWorkflowID"), AnalyticsFramework::readOrCreateWorkflowId(0));
  EXPECT_EQ(bare[0].param("zeqInstallerWorkflowID"), AnalyticsFramework::readOrCreateWorkflowId(1));
  EXPECT_EQ(bare[0].param("zeqSessionID"), "");

  // Every value there.
  server.ClearRequests();
  // Called for its effect. The wrapper already exists at this point, so the values found in the
  // next events show that the context is read per event and not when the wrapper is constructed.
  Context();
  Wrapper().installMode = "ESD-Update";
  Wrapper().versionOnMachine = "6.0.0.100";
  Wrapper().sendServiceEvent("zeq-launch");
  // The country code is taken once, the first time the profile has one.
  context_->userProfile->countryCode = "FR";
  Wrapper().sendServiceEvent("zeq-ui-launch");
  std::vector<PostedEvent> full = Sent();
  ASSERT_EQ(full.size(), 2u);
  const PostedEvent& event = full[0];
  EXPECT_EQ(event.userGuid, "9F3A21@TalvoID");
  const Names names = {"OS",
                       "Product_ID",
                       "TVDC_Install_Mode",
                       "TVDC_ZEQ_Version",
                       "TVDC_Version_Downloading",
                       "TVDC_Version_On_Machine",
                       "OSBit",
                       "TVDC_OSBitness",
                       "zeqSessionID",
                       "webContext",
                       "source",
                       "countryCode",
                       "zeqWorkflowID",
                       "zeqInstallerWorkflowID",
                       "Organization_IDs",
                       "OSVersion",
                       "OS_Lang",
                       "jbwWorkflow",
                       "eventType",
                       "TimeStamp",
                       "event.guid",
                       "event.dts_end",
                       "event.user_guid"};
  EXPECT_EQ(event.paramNames, names);
  // Runs parallel to the names above, entry by entry. The configured "phsp" is expected in
  // capitals, the bitness appears under two names, and "TimeStamp" and "event.dts_end" both repeat
  // the event's own time.
  const Names values = {"mac",
                        "PHSP",
                        "ESD-Update",
                        "2.6.0.44",
                        "6.1.0.587",
                        "6.0.0.100",
                        bits,
                        bits,
                        "5A1E0C62-0D1B-4E0C-9A6B-6A4C0B0E2F11",
                        R"({"referrer":"web"})",
                        "KEP",
                        "DE",
                        "{cli-workflow}",
                        "{cli-installer-workflow}",
                        "org-1,org-2",
                        osVersion,
                        "de_DE",
                        "true",
                        "zeq-launch",
                        event.dts,
                        event.guid,
                        event.dts,
                        "9F3A21@TalvoID"};
  EXPECT_EQ(event.paramValues, values);
  EXPECT_EQ(full[1].param("countryCode"), "DE");
  EXPECT_EQ(full[1].param("eventType"), "zeq-ui-launch");
  // Index 3 is the fourth element, the same place as in the event without a user, so the presence
  // of a user id does not move the sub-code.
  for (const PostedEvent& posted : full)
    EXPECT_EQ(posted.elements.at(3), "eventSubCode");
}

// The two sends cover the order of choice: with both ids set the start message's wins, and with
// both empty no user id is sent.
TEST_F(QEVWrapperTest, TheUserGuidOfTheStartMessageWinsOverTheProfilesUserId) {
  Context();
  Wrapper().setUserGuid("child-guid");
  Wrapper().sendServiceEvent("zeq-login");
  context_->userProfile->userId.clear();
  Wrapper().setUserGuid("");
  Wrapper().sendServiceEvent("zeq-login");
  std::vector<PostedEvent> events = Sent();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].userGuid, "child-guid");
  EXPECT_EQ(events[1].userGuid, "");  // no user id anywhere: no element
  // The same count as the six elements listed for the event sent without a context.
  EXPECT_EQ(events[1].elements.size(), 6u);
}

// Runs short sequences of calls and compares the codes that reach the server, so a call that must
// send nothing is seen by its absence from the list.
TEST_F(QEVWrapperTest, MilestonesFollowTheirStartedFlags) {
  using Step = std::function<void(QEVWrapper&)>;
  // The steps take the wrapper as a parameter and hold no reference to one, because the cases
  // below run on different instances.
  const Step downloadStart = [](QEVWrapper& w) { w.sendDownloadStartEvent(); };
  const Step retry = [](QEVWrapper& w) { w.sendDownloadRetryEvent("QFX_STATUS_DOWNLOAD_ERROR"); };
  const Step downloadEnd = [](QEVWrapper& w) { w.sendDownloadEndEvent(nullptr); };
  const Step downloadFatal = [](QEVWrapper& w) {
    w.sendDownloadFatalErrorEvent("QFX_STATUS_DOWNLOAD_ERROR", "", false, nullptr);
  };
  const Step installStart = [](QEVWrapper& w) { w.sendInstallStartEvent(); };
  const Step installEnd = [](QEVWrapper& w) { w.sendInstallEndEvent(); };
  const Step installFatal = [](QEVWrapper& w) { w.sendInstallFatalErrorEvent("1"); };
  // The third case shows that a fatal error does not undo the remembered start: the end after it
  // is still sent. In the first and last cases the retry is dropped, having no download start
  // before it and, in the last, an install start too.
  const struct {
    const char* name;
    std::vector<Step> steps;
    Names sent;
  } cases[] = {
      {"ends and errors before their start",
       {downloadEnd, downloadFatal, retry, installEnd, installFatal},
       {}},
      {"a retry after the install started",
       {downloadStart, installStart, retry},
       {"TVDC_BOOTSTRAP_DL_START", "TVDC_BOOTSTRAP_INSTALL_START"}},
      {"the download's road",
       {downloadStart, retry, downloadFatal, downloadEnd},
       {"TVDC_BOOTSTRAP_DL_START", "TVDC_BOOTSTRAP_DL_RETRY", "TVDC_BOOTSTRAP_DL_FATAL_ERROR",
        "TVDC_BOOTSTRAP_DL_END"}},
      {"the install's road without a download",
       {installStart, installFatal, installEnd, retry},
       {"TVDC_BOOTSTRAP_INSTALL_START", "TVDC_BOOTSTRAP_INSTALL_FATAL_ERROR",
        "TVDC_BOOTSTRAP_INSTALL_END"}},
  };
  for (const auto& c : cases) {
    for (const Step& step : c.steps)
      step(Wrapper());
    // Sent posts its marker through the current wrapper, so it has to run before that wrapper is
    // destroyed.
    EXPECT_EQ(Codes(Sent()), c.sent) << c.name;
    QEVWrapper::destroyInstance();  // the flags start afresh with the next wrapper
    // Drops this case's events and its marker, which would otherwise satisfy the next case's Sent
    // at once.
    server.ClearRequests();
  }
}

// Varies sub-code, cancellation and the helper's launch together. An expected nullopt means that
// the parameter must be absent; one sent with an empty value would fail.
TEST_F(QEVWrapperTest, TheDownloadFatalError) {
  const struct {
    const char* subCode;
    bool cancelled;
    bool helperLaunched;
    std::optional<std::string> sentSubCode;
    const char* elevation;
  } cases[] = {
      {"QFX_STATUS_SUCCESS", false, true, std::nullopt, "YES"},
      {"", true, false, std::nullopt, "PRE_ELEVATION"},
      {"QFX_STATUS_DOWNLOAD_CANCELED", true, true, "QFX_STATUS_DOWNLOAD_CANCELED", "YES"},
  };
  Context();
  // One start serves all three cases, since a fatal error leaves the started flag set.
  Wrapper().sendDownloadStartEvent();
  // The result is dropped on purpose: the call waits until the start event is posted, so that it
  // cannot arrive late and be counted among a case's posts.
  Sent();
  for (const auto& c : cases) {
    // Set before the event is built, as "TVDC_ELEVATION_ACTION" follows it: "YES" once the helper
    // was launched, "PRE_ELEVATION" before.
    context_->workflowManager->modifySharedState(
        [&](WorkflowSharedState& s) { s.installHelperLaunched = c.helperLaunched ? 1 : 0; });
    server.ClearRequests();
    ASSERT_TRUE(Wrapper().sendDownloadFatalErrorEvent("QFX_STATUS_DOWNLOAD_SERVER_UNRESPONSIVE",
                                                      c.subCode, c.cancelled, nullptr));
    // Must be checked before Sent, which waits for the worker and would hide a post made late.
    if (c.cancelled) {
      // Posted by the call itself, not by the worker.
      ASSERT_EQ(Posts(testbed::kHostedEventPath).size(), 1u) << c.subCode;
    }
    std::vector<PostedEvent> events = Sent();
    // For a cancelled download this also shows that the event posted at once was not queued a
    // second time.
    ASSERT_EQ(events.size(), 1u);
    const PostedEvent& event = events[0];
    EXPECT_EQ(event.code, "TVDC_BOOTSTRAP_DL_FATAL_ERROR");
    EXPECT_EQ(event.param("Error_Code"), "QFX_STATUS_DOWNLOAD_SERVER_UNRESPONSIVE");
    EXPECT_EQ(event.param("Error_SubCode"), c.sentSubCode) << c.subCode;
    EXPECT_EQ(event.param("TVDC_ELEVATION_TIME"), "0");
    EXPECT_EQ(event.param("TVDC_ELEVATION_ACTION"), c.elevation);
    EXPECT_EQ(event.param("TVDC_TypeCancel"), c.cancelled ? "TRUE" : "FALSE");
    EXPECT_FALSE(event.param("Nelvo_DownloadRate").has_value());
  }
}

TEST_F(QEVWrapperTest, TheStatisticsBlockFollowsTheParameters) {
  Wrapper().sendDownloadStartEvent();
  // Fractions are chosen so that truncating and rounding differ: 37.9 must be sent as "37", where
  // rounding would give "38".
  const DownloadStatistics statistics{.completedBeforeCancel = 37.9f,
                                      .downloadRate = 1250.3f,
                                      .buttonClickTime = 1765812345,
                                      .subErrorDetail = "SegmentValidationFailed"};
  Wrapper().sendDownloadEndEvent(&statistics);
  Wrapper().sendDownloadFatalErrorEvent("QFX_STATUS_DOWNLOAD_ERROR", "", false, &statistics);
  // Figures no integer holds, as a broken library could report them.
  DownloadStatistics wild;
  // Converting a NaN or an out-of-range float to an integer is undefined in C++, so the wrapper
  // has to settle both cases itself: NaN is expected as 0 and the huge rate as the largest 64-bit
  // value.
  wild.completedBeforeCancel = std::nanf("");
  wild.downloadRate = std::numeric_limits<float>::max();
  Wrapper().sendDownloadEndEvent(&wild);
  std::vector<PostedEvent> events = Sent();
  // In order: the start at 0, the end and the fatal error with the same statistics at 1 and 2, and
  // the end with the wild figures at 3.
  ASSERT_EQ(events.size(), 4u);
  const Names block = {"TVDC_DL_Complete_BefCancel", "TVDC_Install_Upgrade_BtnClickTime",
                       "Nelvo_DownloadRate", "Error_Subcode_Download_Detail"};
  for (size_t i : {1u, 2u}) {
    const Names& names = events[i].paramNames;
    // The block comes after the common block and the event's own parameters, before what the
    // framework appends.
    auto at = std::find(names.begin(), names.end(), block[0]);
    // Stops the test before the iterator is advanced and read, which would run past the end if the
    // block were missing.
    ASSERT_NE(at, names.end());
    EXPECT_EQ(Names(at, at + 4), block);
    EXPECT_EQ(*(at + 4), "TimeStamp");
    EXPECT_EQ(events[i].param("TVDC_DL_Complete_BefCancel"), "37");
    EXPECT_EQ(events[i].param("TVDC_Install_Upgrade_BtnClickTime"), "1765812345");
    EXPECT_EQ(events[i].param("Nelvo_DownloadRate"), "10002");  // 1250.3 × 8, truncated
    EXPECT_EQ(events[i].param("Error_Subcode_Download_Detail"), "SegmentValidationFailed");
  }
  EXPECT_EQ(events[3].param("TVDC_DL_Complete_BefCancel"), "0");
  EXPECT_EQ(events[3].param("Nelvo_DownloadRate"),
            std::to_string(std::numeric_limits<int64_t>::max()));
}

// Start and end have separate flags: the first start does not use up the end. The repeated calls
// answer false and leave no event in the list.
TEST_F(QEVWrapperTest, CarouselEventsGoOnceEachAndConsentSendsTwo) {
  EXPECT_TRUE(Wrapper().sendCarouselLoadEvent(true));
  EXPECT_FALSE(Wrapper().sendCarouselLoadEvent(true));
  EXPECT_TRUE(Wrapper().sendCarouselLoadEvent(false));
  EXPECT_FALSE(Wrapper().sendCarouselLoadEvent(false));
  Wrapper().sendConsentEvent({{"consent-source", "notice"}}, false);
  Wrapper().sendConsentEvent({{"consent-source", "stored"}}, true);
  std::vector<PostedEvent> events = Sent();
  // A consent call yields two entries, the service event by its "eventType" and then the consent
  // event by its code. The code of a first acceptance ends in a space, and the comparison is
  // exact, so the space must stay.
  EXPECT_EQ(Codes(events),
            (Names{"zeq-carousel-load-start", "zeq-carousel-load-end", "zeq-pii-notice-continue",
                   "DATA_COLLECTION_CONSENT_ACCEPTED ", "zeq-pii-already-accepted",
                   "DATA_COLLECTION_CONSENT_ALREADY_ACCEPTED"}));
  // Guards the indexing below; the list comparison above is an EXPECT and lets the test go on
  // after a mismatch.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[3].param("eventType"), "zeq-pii-notice-continue");
  EXPECT_EQ(events[3].param("consent-source"), "notice");
  EXPECT_EQ(events[5].param("eventType"), "zeq-pii-already-accepted");
  EXPECT_EQ(events[5].param("consent-source"), "stored");
}

// The flag outlives the wrapper and the class offers no reset, so an earlier test in the same
// process that sent this event would leave nothing to count here.
TEST_F(QEVWrapperTest, TheProxyModeEventGoesOncePerProcess) {
  // In place before the first call, since that is the one expected to write the log line.
  testsupport::LogCapture capture;
  Wrapper().sendProxyModeEvent();
  Wrapper().sendProxyModeEvent();
  // The teardown still delivers the queued first event, so the one event counted below was sent by
  // the old wrapper.
  QEVWrapper::destroyInstance();  // a new wrapper does not send it again
  Wrapper().sendProxyModeEvent();
  EXPECT_EQ(Codes(Sent()), (Names{"zeq-proxy-mode"}));
  EXPECT_TRUE(capture.contains("Sending proxy QEV event : eventType : zeq-proxy-mode"));
}

// Sends two quit events from different workflow states: one during the install with progress and
// an error, one on the welcome screen, where those parameters must be absent.
TEST_F(QEVWrapperTest, TheQuitBlockFromTheWorkflowsSnapshot) {
  IWorkflowManager& workflow = *Context().workflowManager;
  workflow.setCurrentState(INSTALLING_TVD);
  workflow.setCurrentScreen(MAIN_SCREEN);
  workflow.setProgressState({.minutesLeftMin = 3, .minutesLeftMax = 5, .percent = 42});
  workflow.setErrorCode("P206");
  workflow.setErrorDetail("SegmentTimeout");
  // Puts the screen's start 30 seconds back, so that the elapsed time has a known lower bound.
  const int64_t shown = static_cast<int64_t>(std::time(nullptr)) - 30;
  context_->screenStartTime.store(shown);
  Wrapper().sendQuitEvent();
  // Read after the event was built, so it bounds the wrapper's own clock reading from above. If no
  // second passes, both bounds are 30; a slow run widens the range instead of failing.
  const int64_t after = std::time(nullptr);
  // The test clears the error but not the progress, so the missing minutes and percentage in the
  // second event come with the change of state and screen.
  workflow.setCurrentState(SHOWING_WELCOME_SCREEN);
  workflow.setCurrentScreen(WELCOME_SCREEN);
  workflow.clearError();
  Wrapper().sendQuitEvent();
  std::vector<PostedEvent> events = Sent();
  ASSERT_EQ(events.size(), 2u);

  const PostedEvent& progress = events[0];
  EXPECT_EQ(progress.param("eventType"), "zeq-quit-clicked");
  const Names& names = progress.paramNames;
  auto at = std::find(names.begin(), names.end(), "current-workflow-state");
  ASSERT_NE(at, names.end());
  // The block in key order after the common block, "eventType" among them.
  EXPECT_EQ(
      Names(at, at + 10),
      (Names{"current-workflow-state", "error-code-while-quit", "eventType", "minutes-left-max",
             "minutes-left-min", "progress-while-quit", "screen-time-elapsed", "screen-while-quit",
             "sub-error-code-while-quit", "TimeStamp"}));
  EXPECT_EQ(progress.param("current-workflow-state"), "INSTALLING_TVD");
  EXPECT_EQ(progress.param("screen-while-quit"), "MAIN_SCREEN");
  EXPECT_EQ(progress.param("minutes-left-min"), "3");
  EXPECT_EQ(progress.param("minutes-left-max"), "5");
  EXPECT_EQ(progress.param("progress-while-quit"), "42");
  EXPECT_EQ(progress.param("error-code-while-quit"), "P206");
  EXPECT_EQ(progress.param("sub-error-code-while-quit"), "SegmentTimeout");
  // A missing parameter becomes -1 and fails the lower bound; converting an empty text would throw
  // instead.
  const int64_t elapsed = std::stoll(progress.param("screen-time-elapsed").value_or("-1"));
  EXPECT_GE(elapsed, 30);
  EXPECT_LE(elapsed, after - shown);

  const PostedEvent& welcome = events[1];
  EXPECT_EQ(welcome.param("current-workflow-state"), "SHOWING_WELCOME_SCREEN");
  EXPECT_EQ(welcome.param("screen-while-quit"), "WELCOME_SCREEN");
  for (const char* absent : {"minutes-left-min", "minutes-left-max", "progress-while-quit",
                             "error-code-while-quit", "sub-error-code-while-quit"})
    EXPECT_FALSE(welcome.param(absent).has_value()) << absent;
}

TEST_F(QEVWrapperTest, TheInstallResultBlockFromTheStatusDocument) {
  // Needed for the organization ids, which the context supplies and which mark the place where the
  // block is expected.
  Context();
  // Without a remembered install start, neither the end nor the fatal error would be sent.
  Wrapper().sendInstallStartEvent();
  // The entries under "qev_params" become event parameters by their "name" attribute, in document
  // order, between "Organization_IDs" and "OSVersion".
  Wrapper().setQFXStatusXml(
      "<install_result><status>0</status><qev_params>"
      "<param name=\"QFX_Install_Time\">184</param>"
      "<param name=\"QFX_Packages\">core,ui</param>"
      "</qev_params></install_result>");
  Wrapper().sendInstallEndEvent();
  // The closing tags of "qev_params" and "install_result" are left off, so the document is
  // malformed although its one "param" is complete. It replaces the first document.
  Wrapper().setQFXStatusXml("<install_result><qev_params><param name=\"x\">1</param>");
  Wrapper().sendInstallFatalErrorEvent("QFX_STATUS_FILE_COPY_ERROR");
  std::vector<PostedEvent> events = Sent();
  ASSERT_EQ(events.size(), 3u);
  const Names& names = events[1].paramNames;
  auto at = std::find(names.begin(), names.end(), "Organization_IDs");
  ASSERT_NE(at, names.end());
  EXPECT_EQ(Names(at, at + 4),
            (Names{"Organization_IDs", "QFX_Install_Time", "QFX_Packages", "OSVersion"}));
  EXPECT_EQ(events[1].param("QFX_Install_Time"), "184");
  EXPECT_EQ(events[1].param("QFX_Packages"), "core,ui");
  // A document that does not parse adds nothing.
  EXPECT_EQ(events[2].code, "TVDC_BOOTSTRAP_INSTALL_FATAL_ERROR");
  EXPECT_EQ(events[2].param("Error_Code"), "QFX_STATUS_FILE_COPY_ERROR");
  EXPECT_FALSE(events[2].param("x").has_value());
  // The end event has the two result parameters and this one has "Error_Code" in their stead:
  // minus two, plus one. The count also shows that nothing of the earlier document is kept.
  EXPECT_EQ(events[2].paramNames.size(), events[1].paramNames.size() - 1);
}

// Covers both ends of the named codes used here and numbers without a name: a gap (6), a negative
// and 216, just past the last named one. These give an empty text, not an error.
TEST_F(QEVWrapperTest, StatusNames) {
  const struct {
    int32_t code;
    const char* name;
  } cases[] = {{0, "QFX_STATUS_SUCCESS"},
               {25, "QFX_STATUS_INVALID_ARCHITECTURE"},
               {73, "QFX_STATUS_VD_HELPER_VALIDATION_FAILURE"},
               {102, "QFX_STATUS_UNINSTALL_PARTIAL_SUCCESS"},
               {215, "QFX_STATUS_DOWNLOAD_CANCELED"},
               {6, ""},
               {-1, ""},
               {216, ""}};
  for (const auto& c : cases)
    EXPECT_EQ(Wrapper().getStatusName(c.code), c.name) << c.code;
}

// The flags are written and read from the main, workflow, install and gateway threads.
TEST_F(QEVWrapperTest, StartedFlagsOnFourThreadsAtOnce) {
  // Fetched once before the threads start, so that they share one instance and its creation is not
  // part of the race.
  QEVWrapper& wrapper = Wrapper();
  constexpr int kRounds = 25;
  std::vector<std::thread> threads;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i)
      wrapper.sendDownloadStartEvent();
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i)
      wrapper.sendDownloadRetryEvent("QFX_STATUS_DOWNLOAD_ERROR");
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i)
      wrapper.sendInstallStartEvent();
  });
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      wrapper.sendCarouselLoadEvent(true);
      wrapper.sendInstallEndEvent();
    }
  });
  // The joins come before Sent, because its marker has to be queued after the last event.
  for (std::thread& thread : threads)
    thread.join();
  const Names codes = Codes(Sent());
  // Starts are sent unconditionally, so their counts are exact whatever the interleaving: 25
  // calls, 25 events.
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "TVDC_BOOTSTRAP_DL_START"), kRounds);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "TVDC_BOOTSTRAP_INSTALL_START"), kRounds);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), "zeq-carousel-load-start"), 1);
  // Just an upper bound: a retry goes out between the first download start and the first install
  // start, and an install end after the first install start. Depending on the scheduling, either
  // count may be anything down to 0.
  EXPECT_LE(std::count(codes.begin(), codes.end(), "TVDC_BOOTSTRAP_DL_RETRY"), kRounds);
  EXPECT_LE(std::count(codes.begin(), codes.end(), "TVDC_BOOTSTRAP_INSTALL_END"), kRounds);
}

// The teardown gives queued events a nominal 20 s; what is still queued then is dropped.
TEST_F(QEVWrapperTest, DestroyingWaitsTwentySecondsForTheQueue) {
  // The 20 s are waited out: 1 s here (10 s under the thread sanitizer); slower exchanges only
  // leave more of the queue behind.
  platform::Timing::SetScaleForTesting(0.05);
  // Set before the first event, so that the worker's first exchange is already held up.
  testbed::AddHostedEventRoute(server, {.faults = {.delay_headers = 8s}});
  for (int i = 0; i < 5; ++i)
    Wrapper().sendServiceEvent("zeq-launch");
  ASSERT_TRUE(server.WaitForRequests(1, 300s));  // the worker is in its first POST
  // Taken from the scaled clock, so the 20000 below are nominal milliseconds, not real ones.
  const int64_t started = platform::Timing::NowMs();
  // From here on the posts are read directly. Sent would make a new wrapper and add its marker to
  // the count.
  QEVWrapper::destroyInstance();
  EXPECT_GE(platform::Timing::NowMs() - started, 20000);
  // Five POSTs take 40 s: the last ones were dropped.
  EXPECT_LT(Posts(testbed::kHostedEventPath).size(), 5u);
}

}  // namespace
}  // namespace analytics_test
