/*
 * Drives the plain QEV functions against a test server and checks what was posted, how answers are
 * judged and which codes come back. Tests that post events call Init first, which starts the
 * manager and registers a descriptor, then make events with Create. The recorded requests are read
 * back from the server and compared by element and parameter order. The environment test needs no
 * server, since it looks at the manager's base address and path directly.
 */
#include "analytics/qev_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "analytics/analytics_utils.h"
#include "analytics/testing/analytics_test_fixture.h"
#include "platform/timing_testing.h"

namespace analytics_test {
namespace {

using namespace std::chrono_literals;
using AnalyticsFramework::QEVManager;

class QEVManagerTest : public ServiceTest {
 protected:
  // Returns void because ASSERT_EQ leaves the function with a plain return. A failure here ends
  // Init but not the test that called it.
  void Init() {
    ASSERT_EQ(QEVInit(&logger, 7, nullptr, nullptr), 0);
    ASSERT_EQ(QEVSetClientAppDescriptor(&descriptor, "tvdc_client", "2.6.0.44", "tvdc"), 0);
  }
  char* Create(const char* userGuid = nullptr, const char* action = nullptr,
               const char* tid = nullptr, const char* blob = nullptr) {
    char* handle = nullptr;
    // EXPECT_EQ is used because this function returns a value; after a failure the handle may
    // still be null.
    EXPECT_EQ(QEVCreateEvent(&handle, "TVDC_BOOTSTRAP_DL_START", "NULL_SUB_CODE", userGuid, action,
                             tid, blob),
              0);
    return handle;
  }

  const char* descriptor = nullptr;
};

TEST_F(QEVManagerTest, AnEventWithOnlyCodesIsPostedInTheFixedOrder) {
  Init();
  char* handle = Create();
  // The handle's text is the event's GUID. It is copied before the send, since the event leaves
  // the manager then.
  const std::string guid = handle;
  // The markup characters show that the value is escaped on the way out and reads back unchanged.
  ASSERT_EQ(QEVAddProperty(handle, "zeq.step", "download <&> start"), 0);
  ASSERT_EQ(QEVSendEvent(descriptor, handle, 1), 0);

  auto posts = Posts(testbed::kHostedEventPath);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].query, "");
  EXPECT_EQ(posts[0].header("Content-Type"), "text/xml");
  PostedEvent posted = ReadHostedEvent(posts[0].body);
  // The four optional fields are empty here, so toQEVXml leaves them out; `eventParamData` is
  // written in any case.
  EXPECT_EQ(posted.elements, (Names{"eventGuid", "eventDts", "eventCode", "eventSubCode",
                                    "eventSource", "eventParamData"}));
  EXPECT_EQ(posted.guid, guid);
  EXPECT_EQ(posted.source, "tvdc.tvdc_client.2.6.0.44");
  // Read after the send, so it must give back the id that the send found or created.
  const std::string workflowId = AnalyticsFramework::readOrCreateWorkflowId(0);
  // Three stages show in this order: the caller's property, the two set by sendEvents, then those
  // added while rendering. "event.user_guid" is absent because no user GUID was given.
  EXPECT_EQ(posted.paramNames,
            (Names{"zeq.step", "TimeStamp", "zeqWorkflowID", "event.guid", "event.dts_end"}));
  EXPECT_EQ(posted.paramValues,
            (Names{"download <&> start", posted.dts, workflowId, guid, posted.dts}));
  EXPECT_TRUE(target.contains("QEV: Events sent successfully. Response Guid Matched"));
}

TEST_F(QEVManagerTest, OptionalElementsAndACallersTimeStampMovedToTheEnd) {
  Init();
  char* handle = Create("user-1", "action-2", "tid-3", "blob-4");
  // Set first on purpose. The properties start as TimeStamp, zeqWorkflowID, last; sending sets
  // TimeStamp anew, which moves it behind "last" and replaces the caller's value with the send
  // time. The caller's workflow id keeps its place and value.
  QEVAddProperty(handle, "TimeStamp", "caller's own");
  QEVAddProperty(handle, "zeqWorkflowID", "{caller-workflow}");
  QEVAddProperty(handle, "last", "x");
  ASSERT_EQ(QEVSendEvent(descriptor, handle, 1), 0);

  PostedEvent posted = ReadHostedEvent(Posts(testbed::kHostedEventPath).at(0).body);
  EXPECT_EQ(posted.elements,
            (Names{"eventGuid", "eventDts", "eventCode", "eventSubCode", "eventSource", "userGuid",
                   "eventReqActionCode", "userTID", "blob", "eventParamData"}));
  EXPECT_EQ(posted.paramNames, (Names{"zeqWorkflowID", "last", "TimeStamp", "event.guid",
                                      "event.dts_end", "event.user_guid"}));
  EXPECT_EQ(posted.paramValues.at(0), "{caller-workflow}");
  EXPECT_EQ(posted.paramValues.at(2), posted.dts);
  EXPECT_EQ(posted.paramValues.at(5), "user-1");
}

TEST_F(QEVManagerTest, AnUnregisteredDescriptorGivesMinusEightAndTheEventGoes) {
  Init();
  const std::string copy = descriptor;  // descriptors are found by their text
  EXPECT_EQ(QEVSendEvent(copy.c_str(), Create(), 1), 0);
  // The descriptor lookup fails before anything is posted, so the server sees only the first
  // event. The count of 0 below shows that a failed event is dropped too, not kept for another
  // try.
  EXPECT_EQ(QEVSendEvent("not-registered", Create(), 1), -8);
  EXPECT_EQ(QEVManager::getInstance().eventCount(), 0u);
  EXPECT_EQ(Posts(testbed::kHostedEventPath).size(), 1u);
}

TEST_F(QEVManagerTest, AnAcknowledgementThatDiffersIsPostedOnceMoreAfterASecond) {
  const struct {
    testbed::Acknowledgement acknowledgement;
    size_t posts;
  } cases[] = {{testbed::Acknowledgement::kEcho, 1},
               {testbed::Acknowledgement::kDifferent, 2},
               {testbed::Acknowledgement::kUpperCase, 2},
               {testbed::Acknowledgement::kMissing, 2}};
  Init();
  for (const auto& c : cases) {
    testbed::AddHostedEventRoute(server, {.acknowledgement = c.acknowledgement});
    // Cleared for each case, so the count and indexes below belong to a single send.
    server.ClearRequests();
    const int64_t started = platform::Timing::NowMs();
    EXPECT_EQ(QEVSendEvent(descriptor, Create(), 1), 0);  // the service took the POST
    auto posts = Posts(testbed::kHostedEventPath);
    ASSERT_EQ(posts.size(), c.posts);
    if (c.posts == 2) {
      // Equal bodies mean that GUID and time stamp are the same too: the document is built once,
      // before the first attempt.
      EXPECT_EQ(posts[0].body, posts[1].body);
      EXPECT_GE(platform::Timing::NowMs() - started, 1000);
    }
  }
  EXPECT_TRUE(target.contains("QEV: Retrial also failed; Ignoring this event..."));
}

TEST_F(QEVManagerTest, FailedPostsAreNotRepeated) {
  Init();
  testbed::AddHostedEventRoute(server, {.status = 503});
  EXPECT_EQ(QEVSendEvent(descriptor, Create(), 1), -1);
  // The time-out is waited out: 6 s, the fixture's room for the TLS exchange that must reach the
  // server first, in a sanitized run too (as in IngestManagerTest's stalled server).
  platform::SetUnstretchedTimingScaleForTesting(0.2);
  testbed::AddHostedEventRoute(server, {.faults = {.delay_headers = 1000s}});
  // The headers are held back for 1000 s, so the time-out ends this request. The scale of 0.2
  // turns its 30 seconds into 6.
  EXPECT_EQ(QEVSendEvent(descriptor, Create(), 1), -5);  // past the 30-second time-out
  // Two sends gave two requests, one each: neither the 503 nor the time-out led to a repeat.
  EXPECT_EQ(Posts(testbed::kHostedEventPath).size(), 2u);
  EXPECT_TRUE(target.contains("SendEvent failed. HTTPConnectorResponse is : 503"));
}

TEST_F(QEVManagerTest, QueuedEventsAreSentOneByOneBeforeShutdownEnds) {
  Init();
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(QEVSendEvent(descriptor, Create(), 2), 0);
  EXPECT_EQ(QEVSetWaitTime(kQueueWaitSeconds), 0);
  // Shutdown must drain the three queued events before it returns. It also destroys the manager,
  // so the count is taken from the server.
  EXPECT_EQ(QEVShutdown(), 0);
  EXPECT_EQ(Posts(testbed::kHostedEventPath).size(), 3u);
}

TEST_F(QEVManagerTest, EnvironmentsPickHostAndPath) {
  // Four distinct names, so that a wrong choice of host shows in the base address.
  AnalyticsFramework::ServiceHosts::SetHostedEvents(
      {"dev.test:1", "qa.test:2", "stage.test:3", "acceptance.test:4"});
  const struct {
    int32_t environment;
    const char* base;
    const char* path;
  } cases[] = {
      {1, "https://dev.test:1", "/hsmessaging/rest"},
      {2, "https://qa.test:2", "/hsmessaging/rest"},
      {3, "https://qa.test:2", "/hsmessaging/rest?env=qa2"},
      {4, "https://stage.test:3", "/hsmessaging/rest"},
      {5, "https://stage.test:3", "/hsmessaging/rest?env=PR-Prod"},
      {6, "https://stage.test:3", "/hsmessaging/rest"},
      {7, "https://acceptance.test:4", "/hsmessaging/rest"},
      {0, "https://acceptance.test:4", "/hsmessaging/rest"},
  };
  for (const auto& c : cases) {
    QEVManager& manager = QEVManager::getInstance();
    manager.init(nullptr, c.environment, nullptr, nullptr);
    EXPECT_EQ(manager.baseUrl(), c.base) << c.environment;
    EXPECT_EQ(manager.path(), c.path) << c.environment;
    // Destroys the manager, so each case starts with a new one; `manager` is dangling from here
    // and is fetched again in the next round.
    QEVShutdown();
  }
}

// Init is not called: the plain functions test their arguments before they touch the manager, and
// so nothing is registered at the end.
TEST_F(QEVManagerTest, MissingArgumentsGiveMinusThree) {
  char* handle = nullptr;
  const char* id = nullptr;
  EXPECT_EQ(QEVCreateEvent(&handle, "", "sub", nullptr, nullptr, nullptr, nullptr), -3);
  EXPECT_EQ(QEVCreateEvent(&handle, "code", nullptr, nullptr, nullptr, nullptr, nullptr), -3);
  EXPECT_EQ(QEVCreateEvent(nullptr, "code", "sub", nullptr, nullptr, nullptr, nullptr), -3);
  EXPECT_EQ(QEVSetClientAppDescriptor(&id, "name", nullptr, "prefix"), -3);
  EXPECT_EQ(QEVSetProxyCredentials("user", nullptr), -3);
  EXPECT_EQ(QEVSendEvent(nullptr, "x", 1), -3);
  EXPECT_EQ(QEVManager::getInstance().eventCount(), 0u);
}

}  // namespace
}  // namespace analytics_test
