#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "analytics/analytics_data.h"
#include "analytics/analytics_result.h"
#include "analytics/asynch_event_processor.h"
#include "nelvoutils/logger.h"
#include "nelvoutils/named_lock.h"

class HTTPConnector;

namespace AnalyticsFramework {

// Send modes of `sendEvent`: queued for the worker, or any other value for at once on the
// caller's thread.
enum SendMode : int32_t {
  kSendImmediately = 1,
  kSendQueued = 2,
};

// What the hosted-event and ingest managers share: the event registry, the send modes, the
// HTTP post and the worker. Events are named by the handle buffer `createEvent` handed out:
// the registry compares buffers, not texts, so a copy of the text names nothing.
class AnalyticsManager {
 public:
  using Batch = std::vector<std::shared_ptr<AnalyticsData>>;

  AnalyticsManager() = default;
  // A derived manager stops its worker in its own destructor (the worker calls sendEvents).
  virtual ~AnalyticsManager();
  AnalyticsManager(const AnalyticsManager&) = delete;
  AnalyticsManager& operator=(const AnalyticsManager&) = delete;

  // Each given text replaces the stored one. 0.
  int32_t setProxyCredentials(const char* user, const char* password);
  int32_t addProperty(const char* handle, const char* name, const char* value);
  int32_t sendEvent(const char* context, const char* handle, int32_t mode);
  // Forgets the event and frees its handle buffer. Always 0.
  int32_t removeEvent(const char* handle);
  // One POST of `body` to the base URL and path (with `query` appended), through HTTPConnector
  // with a nominal 30 s time-out: 0, -5 (the connector's time-out, 2), -9 (its proxy
  // authentication results 190 and 191) or -1. The answer's body comes back in every case.
  int32_t postEvent(std::string& responseBody, const std::string& body,
                    const std::map<std::string, std::string>& query,
                    const std::map<std::string, std::string>& headers);
  // Also bounds the sends still to come: once `seconds` have passed, shutdown ends the send
  // in flight rather than wait out its time-out.
  int32_t waitForQueue(int32_t seconds);
  // Stops the worker (it sends what is still queued) and destroys the processor. 0. After a
  // waitForQueue, a send still in flight when its bound is over is cut short (its events are
  // lost, as the discarded ones are) and no later send goes out.
  int32_t shutdown();
  // True once shutdown has cut the sends: a retry would fail at once.
  bool sendsCut() const { return sendsCut_.load(); }

  virtual int32_t sendEvents(const Batch& batch) = 0;

  bool batching() const { return batching_; }
  const std::string& baseUrl() const { return baseUrl_; }
  const std::string& path() const { return path_; }
  // Events currently registered.
  size_t eventCount();
  // Forgets the record, unless the handle has come to name another record meanwhile.
  void removeData(const std::shared_ptr<AnalyticsData>& data);

 protected:
  // Registers the event under a new handle buffer holding its GUID text; `handle` receives it.
  void registerEvent(std::unique_ptr<AnalyticsEvent> event, char** handle);
  void startProcessor();

  std::string baseUrl_;
  std::string path_;
  bool batching_ = false;
  nelvo::Logger* logger_ = nullptr;

 private:
  std::shared_ptr<AnalyticsData> find(const char* handle);

  std::shared_ptr<AsynchEventProcessor> processor();
  // Ends the send in flight, if any, and refuses every later one.
  void cutSends();

  std::shared_ptr<AsynchEventProcessor> processor_;
  NamedLock processorLock_;  // guards the processor pointer against a concurrent shutdown
  NamedLock eventsLock_;
  std::map<const char*, std::shared_ptr<AnalyticsData>> events_;
  // The end of the bound the last waitForQueue gave, in steady-clock ticks; 0: none given.
  std::atomic<int64_t> drainDeadline_{0};
  // The connectors of the posts in flight (the worker's, and an immediate send's on its
  // caller's thread), for cutSends.
  std::mutex sendMutex_;
  std::set<HTTPConnector*> inFlight_;  // guarded by sendMutex_
  std::atomic<bool> sendsCut_{false};
  // Set from the elevated run's pipe thread while the worker posts.
  NamedLock proxyLock_;
  std::string proxyUser_;
  std::string proxyPassword_;
};

}  // namespace AnalyticsFramework
