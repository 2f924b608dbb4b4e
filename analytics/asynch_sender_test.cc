#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <string>

#include "analytics/asynch_event_processor.h"
#include "analytics/testing/analytics_test_fixture.h"
#include "platform/timing.h"

namespace analytics_test {
namespace {

using namespace std::chrono_literals;
using AnalyticsFramework::IngestManager;

// The events of each ingest POST, as (API key, count).
std::vector<std::pair<std::string, int>> Batches(
    const std::vector<testbed::RecordedRequest>& posts) {
  std::vector<std::pair<std::string, int>> batches;
  for (const auto& post : posts) {
    Json::Value document;
    Json::Reader().parse(post.body, document);
    batches.emplace_back(post.header("x-api-key"), static_cast<int>(document["events"].size()));
  }
  return batches;
}

using AsynchSenderTest = ServiceTest;

TEST_F(AsynchSenderTest, AHandleIsFoundOnlyThroughTheBufferHandedOut) {
  ASSERT_EQ(IngestInit(&logger, 2, nullptr, nullptr), 0);
  char* handle = CreateIngestEvent();
  const std::string copy = handle;
  EXPECT_EQ(IngestAddProperty(copy.c_str(), "a", "b"), -7);
  EXPECT_TRUE(target.contains("There is no event with eventguid '" + copy + "'"));
  EXPECT_EQ(IngestSendEvent("key", copy.c_str(), 1), -7);
  EXPECT_EQ(IngestAddProperty(handle, "a", "b"), 0);
  EXPECT_EQ(IngestAddProperty(handle, nullptr, "b"), -3);
  EXPECT_EQ(IngestSendEvent("key", nullptr, 1), -3);
  EXPECT_EQ(IngestSendEvent("key", handle, 1), 0);
  EXPECT_EQ(Posts("/ingest/").size(), 1u);
}

TEST_F(AsynchSenderTest, AnImmediateSendRemovesItsEventWhateverTheOutcome) {
  ASSERT_EQ(IngestInit(&logger, 2, nullptr, nullptr), 0);
  IngestManager& manager = IngestManager::getInstance();
  EXPECT_EQ(IngestSendEvent("key", CreateIngestEvent(), 1), 0);
  EXPECT_EQ(manager.eventCount(), 0u);

  testbed::AddIngestRoute(server, {.status = 500});
  EXPECT_EQ(IngestSendEvent("key", CreateIngestEvent(), 0), -1);
  EXPECT_EQ(manager.eventCount(), 0u);
}

TEST_F(AsynchSenderTest, QueuedEventsAreBatchedByTheIdentityOfTheirContext) {
  SlowIngestService();
  ASSERT_EQ(IngestInit(&logger, 2, nullptr, nullptr), 0);
  const char* a = "A-key";
  const std::string b = "B-key";
  const std::string sameTextAsA = a;  // the same text, another object: a batch of its own
  OccupyIngestWorker("first");
  for (const char* key : {a, a, b.c_str(), a, sameTextAsA.c_str()})
    ASSERT_EQ(IngestSendEvent(key, CreateIngestEvent(), 2), 0);
  IngestManager& manager = IngestManager::getInstance();
  manager.shutdown();  // the worker sends the queue before it ends
  EXPECT_EQ(Batches(Posts("/ingest/")),
            (std::vector<std::pair<std::string, int>>{
                {"first", 1}, {"A-key", 3}, {"B-key", 1}, {"A-key", 1}}));
  EXPECT_EQ(manager.eventCount(), 0u);
}

TEST_F(AsynchSenderTest, WaitForQueueZeroDiscardsAtOnce) {
  SlowIngestService();
  ASSERT_EQ(IngestInit(&logger, 2, nullptr, nullptr), 0);
  OccupyIngestWorker("key");
  ASSERT_EQ(IngestSendEvent("key", CreateIngestEvent(), 2), 0);
  ASSERT_EQ(IngestSendEvent("key", CreateIngestEvent(), 2), 0);
  EXPECT_EQ(IngestSetWaitTime(0), 0);
  EXPECT_TRUE(
      target.contains("Discarding all the queued up events. Total 2 events will be discared"));
  IngestManager& manager = IngestManager::getInstance();
  manager.shutdown();                       // a bound of 0: the POST in flight is ended
  EXPECT_EQ(Posts("/ingest/").size(), 1u);  // a wait would have let the worker send them
  EXPECT_EQ(manager.eventCount(), 2u);      // discarded events stay until the manager goes
}

// The bound a drain is given covers the send in flight as well: an event service that takes
// the request and never answers has its send ended once the bound is over, where the send's
// time-out and its retry would each have held the shutdown for 30 s; the events still queued
// are discarded, and nothing is tried again. A send that ends within the bound is waited for.
TEST_F(AsynchSenderTest, AfterADrainASendThatOutlivesItsBoundIsEndedAndNotTriedAgain) {
  server.AddHandler("POST", testbed::kIngestPath, [](const testbed::RecordedRequest&) {
    testbed::Reply reply;
    reply.faults.hold = true;  // answered only when the server stops
    return reply;
  });
  ASSERT_EQ(IngestInit(&logger, 2, nullptr, nullptr), 0);
  OccupyIngestWorker("held");
  ASSERT_EQ(IngestSendEvent("queued", CreateIngestEvent(), 2), 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(IngestSetWaitTime(1), 0);
  EXPECT_EQ(IngestShutdown(), 0);
  // Thirty times the bound, the time-out of the one send in flight.
  EXPECT_LT(std::chrono::steady_clock::now() - started, platform::Timing::Real(30s));
  EXPECT_TRUE(
      target.contains("The event service has not answered in the time given: the send is ended"));
  EXPECT_TRUE(
      target.contains("Discarding all the queued up events. Total 1 events will be discared"));
  EXPECT_FALSE(target.contains("trying once again"));
  EXPECT_EQ(Posts("/ingest/").size(), 1u);
}

TEST_F(AsynchSenderTest, AfterADrainASendThatEndsWithinItsBoundIsWaitedFor) {
  SlowIngestService();  // the first answer comes after 4 s
  ASSERT_EQ(IngestInit(&logger, 2, nullptr, nullptr), 0);
  OccupyIngestWorker("slow");
  EXPECT_EQ(IngestSetWaitTime(20), 0);  // the queue is empty: returns at once
  EXPECT_EQ(IngestShutdown(), 0);
  EXPECT_FALSE(target.contains("has not answered in the time given"));
  EXPECT_FALSE(target.contains("SendEvent failed"));
  EXPECT_EQ(Posts("/ingest/").size(), 1u);
}

TEST_F(AsynchSenderTest, StopJoinsTheWorkerOnceTheQueueIsSent) {
  SlowIngestService();
  ASSERT_EQ(IngestInit(&logger, 2, nullptr, nullptr), 0);
  OccupyIngestWorker("one");
  ASSERT_EQ(IngestSendEvent("two", CreateIngestEvent(), 2), 0);
  ASSERT_EQ(IngestSendEvent("three", CreateIngestEvent(), 2), 0);
  EXPECT_EQ(IngestShutdown(), 0);
  EXPECT_EQ(Batches(Posts("/ingest/")),
            (std::vector<std::pair<std::string, int>>{{"one", 1}, {"two", 1}, {"three", 1}}));
  EXPECT_TRUE(target.contains("Async thread is completed. Now exiting from function."));
}

TEST_F(AsynchSenderTest, WithoutAWorkerQueueingIsRefusedAndStopReturnsAtOnce) {
  // No init: the manager has no worker.
  char* handle = CreateIngestEvent();
  EXPECT_EQ(IngestSendEvent("key", handle, 2), -1);
  EXPECT_EQ(IngestManager::getInstance().eventCount(), 0u);
  EXPECT_EQ(IngestSetWaitTime(20), 0);

  AnalyticsFramework::AsynchEventProcessor never(&logger);
  const auto started = std::chrono::steady_clock::now();
  never.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);  // the set wait time lasts 4 s
  EXPECT_EQ(never.state(), AnalyticsFramework::AsynchEventProcessor::kNotStarted);
  EXPECT_EQ(IngestShutdown(), 0);
  EXPECT_TRUE(Posts("/ingest/").empty());
}

}  // namespace
}  // namespace analytics_test
