#pragma once

#include <cstdint>

#include "analytics/analytics_manager.h"
#include "nelvoutils/logger.h"

namespace AnalyticsFramework {

// The manager of the installer's ingest events ("/ingest/"): JSON documents, every queued event
// that shares one API key in one POST. It keeps no key of its own: each send names the key,
// which travels in the "api_key" query and the "x-api-key" header (the connector keeps both
// out of its log). A batch in which no event carries a key is not posted (-3); a failed POST
// is repeated once after a nominal second, unless the proxy refused authentication (-9).
// Missing device and session ids are the bootstrapper's workflow id without braces. The
// sign-in library's own ingest client (KvlIngestManager) is a separate client with its own
// code and settings.
class IngestManager : public AnalyticsManager {
 public:
  static IngestManager& getInstance();
  static void destroyInstance();

  IngestManager() = default;
  ~IngestManager() override;

  // Environment 1 is the stage host, anything else production. Starts the worker. 0.
  int32_t init(nelvo::Logger* logger, int32_t environment, const char* proxyUser,
               const char* proxyPassword);
  // Replaces the base URL by "https://" + host (a host name, optionally with ":port"). 0.
  int32_t setHost(const char* host);
  // 0, -3 or 254.
  int32_t createEvent(char** handle, const char* project, const char* ingestType);
  int32_t sendEvents(const Batch& batch) override;

 private:
  int32_t environment_ = 0;
};

}  // namespace AnalyticsFramework

// The plain function interface of the ingest manager ("missing" is a null pointer: -3).
int32_t IngestInit(nelvo::Logger* logger, int32_t environment, const char* proxyUser,
                   const char* proxyPassword);
int32_t IngestSetWaitTime(int32_t seconds);
int32_t IngestSetHost(const char* host);
int32_t IngestSetProxyCredentials(const char* user, const char* password);
int32_t IngestCreateEvent(char** handle, const char* project, const char* ingestType);
int32_t IngestAddProperty(const char* handle, const char* name, const char* value);
// Mode 2 queues the event; any other value sends it at once.
int32_t IngestSendEvent(const char* apiKey, const char* handle, int32_t mode);
int32_t IngestShutdown();
