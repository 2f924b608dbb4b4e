#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "analytics/ingest_manager.h"
#include "analytics/qev_manager.h"
#include "analytics/service_hosts.h"
#include "nelvoutils/log_target_base.h"
#include "nelvoutils/log_target_registry.h"
#include "nelvoutils/logger.h"
#include "nelvoutils/xml_parser.h"
#include "platform/net/tls_settings.h"
#include "platform/timing.h"
#include "testbed/server/test_server.h"
#include "testbed/services/analytics_services.h"
#include "testbed/support/net_test_support.h"
#include "testbed/support/test_support.h"

namespace analytics_test {

using Names = std::vector<std::string>;

// One posted hosted event, as the service reads it.
struct PostedEvent {
  Names elements;    // children of HostedServicesEvent, in order
  Names paramNames;  // eventParam names, in order
  Names paramValues;
  std::string guid;
  std::string dts;
  std::string source;
  std::string code;
  std::string userGuid;

  // The value of the parameter of that name; nullopt when there is none.
  std::optional<std::string> param(const std::string& name) const {
    for (size_t i = 0; i < paramNames.size(); ++i) {
      if (paramNames[i] == name)
        return paramValues.at(i);
    }
    return std::nullopt;
  }
};

inline PostedEvent ReadHostedEvent(const std::string& body) {
  PostedEvent posted;
  NelvoUtils::XMLParser parser;
  EXPECT_TRUE(parser.initWithXMLString(body)) << body;
  int32_t count = 0;
  NelvoUtils::TLNodeList list =
      parser.getNodeListForXQuery("/eventList/HostedServicesEvent/*", &count);
  for (int32_t i = 0; i < count; ++i) {
    for (const auto& [name, value] :
         parser.getMapOfNode(parser.getNodeAtIndexFromNodeList(list, i)))
      posted.elements.push_back(name);
  }
  // Node by node, so an empty value keeps its place.
  NelvoUtils::TLNodeList params =
      parser.getNodeListForXQuery("//eventParamData/eventParam", &count);
  for (int32_t i = 0; i < count; ++i) {
    NelvoUtils::XMLNodeHandle node = parser.getNodeAtIndexFromNodeList(params, i);
    posted.paramNames.push_back(parser.getAttributeMapFromNode(node)["name"]);
    const NelvoUtils::XMLParser::StringMap text = parser.getMapOfNode(node);
    posted.paramValues.push_back(text.empty() ? "" : text.begin()->second);
  }
  parser.stringValueForXQuery("/eventList/HostedServicesEvent/eventGuid", posted.guid);
  parser.stringValueForXQuery("/eventList/HostedServicesEvent/eventDts", posted.dts);
  parser.stringValueForXQuery("/eventList/HostedServicesEvent/eventSource", posted.source);
  parser.stringValueForXQuery("/eventList/HostedServicesEvent/eventCode", posted.code);
  parser.stringValueForXQuery("/eventList/HostedServicesEvent/userGuid", posted.userGuid);
  EXPECT_EQ(parser.getNodeListForXQuery("/eventList/*", &count) != nullptr && count == 1, true);
  return posted;
}

// Keeps every line logged under its target name; the managers' workers log from their own
// threads.
class RecordingTarget : public nelvo::LogTargetBase {
 public:
  explicit RecordingTarget(const char* name) : LogTargetBase(name) {}
  bool start() override { return true; }
  bool stop() override { return true; }
  bool write(int level, const char*, const char*, const char*, const char*, const char*,
             const char*, const char* format, va_list* args, int64_t, bool) override {
    char message[8192];
    if (args)
      std::vsnprintf(message, sizeof message, format, *args);
    else
      std::snprintf(message, sizeof message, "%s", format);
    std::lock_guard lock(mutex_);
    lines_.push_back({level, message});
    return true;
  }
  void writeHeader(int, const char*, const char*, const char*, const char*,
                   const nelvo::LogHeaderRecord*, bool) override {}

  std::vector<std::pair<int, std::string>> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::string all() const {
    std::string text;
    for (const auto& [level, message] : lines())
      text += message + "\n";
    return text;
  }
  bool contains(const std::string& message) const {
    for (const auto& [level, line] : lines())
      if (line == message)
        return true;
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<int, std::string>> lines_;
};

// Both event services on a TLS test server on loopback, every host pointed at it, time scaled
// to a fifth (a request's 30-second time-out lasts 6 s: room for TLS under the sanitizers on a
// loaded machine, where a POST that times out is tried again and the counts go wrong), and a
// console user whose home is a fresh folder (for the workflow-id files).
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::ClearProxyEnvironment();
    platform::net::TlsSettings::SetExtraCaFile(testbed::CaFile());
    platform::Timing::SetScaleForTesting(0.2);
    testbed::AddHostedEventRoute(server);
    testbed::AddIngestRoute(server);
    server.Start();
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    AnalyticsFramework::ServiceHosts::SetHostedEvents({host, host, host, host});
    AnalyticsFramework::ServiceHosts::SetIngest({host, host});
    nelvo::LogTargetRegistry::instance().addTarget(&target);
  }

  void TearDown() override {
    QEVShutdown();
    IngestShutdown();
    server.Stop();
    nelvo::LogTargetRegistry::instance().removeTarget(&target);
  }

  // How long a test lets the worker empty its queue before shutting down: a nominal five
  // minutes (a real minute), which ends as soon as the queue is empty.
  static constexpr int32_t kQueueWaitSeconds = 300;

  std::vector<testbed::RecordedRequest> Posts(const std::string& path) {
    return server.RequestsTo(path);
  }

  char* CreateIngestEvent() {
    char* handle = nullptr;
    EXPECT_EQ(IngestCreateEvent(&handle, "vdq-bootstrapper", "zeq-event"), 0);
    return handle;
  }

  // The first ingest POST takes a nominal four seconds, so the worker stays inside it while a
  // test queues more; the later ones, which nothing needs slow, are answered at once.
  void SlowIngestService() {
    auto first = std::make_shared<std::atomic<bool>>(true);
    server.AddHandler("POST", testbed::kIngestPath, [first](const testbed::RecordedRequest&) {
      testbed::Reply reply{.body = testbed::Body::Text("{\"status\":\"ok\"}"),
                           .content_type = "application/json"};
      if (first->exchange(false))
        reply.faults.delay_headers = std::chrono::seconds(4);
      return reply;
    });
  }

  // Queues one ingest event and waits until the worker is inside its POST.
  void OccupyIngestWorker(const char* key) {
    ASSERT_EQ(IngestSendEvent(key, CreateIngestEvent(), 2), 0);
    ASSERT_TRUE(server.WaitForRequests(1, std::chrono::seconds(100)));
  }

  testsupport::TempDir home;
  testsupport::ScopedConsoleUser user{testsupport::NobodyWithHome(home.path())};
  testbed::TestServer server{{.tls = true}};
  RecordingTarget target{"AnalyticsTest"};
  nelvo::Logger logger{"AnalyticsTest"};
};

}  // namespace analytics_test
