/*
 * Sends ingest events as JSON POSTs and offers the shared manager through plain functions. Init
 * sets the base URL and starts the worker; an event is then created, given properties through its
 * handle and sent. sendEvents turns a batch into one document, fills in missing ids and posts it,
 * with one repeat on failure. Shutdown comes last and ends the worker before the instance is
 * destroyed.
 */
#include "analytics/ingest_manager.h"

#include <json/json.h>

#include <chrono>
#include <memory>

#include "analytics/analytics_utils.h"
#include "analytics/ingest_event.h"
#include "analytics/manager_singleton.h"
#include "analytics/service_hosts.h"
#include "nelvoutils/json_utils.h"
#include "platform/timing.h"

namespace AnalyticsFramework {
namespace {

constexpr const char* kIngestPath = "/ingest/";
constexpr int kAttempts = 2;

}  // namespace

IngestManager& IngestManager::getInstance() {
  return ManagerSingleton<IngestManager>::get();
}

void IngestManager::destroyInstance() {
  ManagerSingleton<IngestManager>::destroy();
}

IngestManager::~IngestManager() {
  // The worker calls sendEvents: it ends while this object is whole.
  shutdown();
}

// Writes the base URL anew, so setHost has to be called after init to have an effect.
int32_t IngestManager::init(nelvo::Logger* logger, int32_t environment, const char* proxyUser,
                            const char* proxyPassword) {
  logger_ = logger;
  environment_ = environment;
  const IngestHosts hosts = ServiceHosts::Ingest();
  baseUrl_ = "https://" + (environment == 1 ? hosts.stage : hosts.production);
  path_ = kIngestPath;
  batching_ = true;
  setProxyCredentials(proxyUser, proxyPassword);
  // The worker starts last, once the logger, URL and credentials are in place, because it may call
  // sendEvents as soon as an event is queued.
  startProcessor();
  return kAnalyticsSuccess;
}

// A null host leaves the base URL as it is and still returns 0, whereas IngestSetHost answers -3
// for it.
int32_t IngestManager::setHost(const char* host) {
  if (host != nullptr)
    baseUrl_ = std::string("https://") + host;
  return kAnalyticsSuccess;
}

// The event copies environment_ here, so a later init with another environment does not change
// events that already exist. A null ingestType becomes an empty string.
int32_t IngestManager::createEvent(char** handle, const char* project, const char* ingestType) {
  if (handle == nullptr || project == nullptr)
    return kAnalyticsMissingArgument;
  std::string guid;
  if (!generateEventGuid(guid))
    return kAnalyticsNoGuid;
  registerEvent(
      std::make_unique<IngestEvent>(guid, project, ingestType ? ingestType : "", environment_),
      handle);
  return kAnalyticsSuccess;
}

// The batch has to share one API key: apiKey ends up as the context of the last usable item and
// goes out for the whole document. Unusable items are skipped without failing the rest, so three
// items with one empty context give two events.
int32_t IngestManager::sendEvents(const Batch& batch) {
  Json::Value document(Json::objectValue);
  Json::Value& events = document["events"] = Json::Value(Json::arrayValue);
  std::string apiKey;
  for (const auto& item : batch) {
    if (!item || !item->event) {
      if (logger_)
        logger_->warn("IngestManager", "Data not found in vector");
      continue;
    }
    if (item->context.empty()) {
      if (logger_)
        logger_->warn("IngestManager", "cadId not found in data");
      continue;
    }
    apiKey = item->context;
    // The cast is unchecked; it relies on createEvent registering IngestEvent objects.
    auto* event = static_cast<IngestEvent*>(item->event.get());
    // Stamped at sending, not at creation, so an event that waited in the queue carries the later
    // time.
    getISOTimeStamp(event->time);
    if (!event->hasProperty("event.device_guid") || !event->hasProperty("event.session_guid")) {
      std::string id = readOrCreateWorkflowId(kBootstrapperWorkflowId);
      // A 38-character "{...}" gives substr(1, 36). The size test keeps size() - 2 from wrapping
      // around on a shorter id, which becomes an empty string.
      id = id.size() >= 2 ? id.substr(1, id.size() - 2) : std::string();  // without braces
      for (const char* name : {"event.device_guid", "event.session_guid"}) {
        if (!event->hasProperty(name))
          event->setProperty(name, id);
      }
    }
    Json::Value object;
    event->toJsonValue(object);
    events.append(object);
  }
  // Nothing sendable (no event carried a key): nothing goes out without a key.
  if (events.empty())
    return kAnalyticsMissingArgument;
  // Built once before the loop, so a repeat carries the same bytes, time stamps included.
  const std::string body = JsonUtils::WriteCompact(document);

  int32_t result = kAnalyticsSuccess;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    std::string response;
    result = postEvent(response, body, {{"api_key", apiKey}},
                       {{"Content-Type", "application/json"}, {"x-api-key", apiKey}});
    // Once sends are cut, a repeat would hold up a shutdown whose time is already over.
    if (result == kAnalyticsSuccess || result == kAnalyticsProxyAuthenticationRequired ||
        sendsCut())
      break;
    if (attempt == kAttempts) {
      if (logger_)
        logger_->info("Ingest: Retrial also failed; Ignoring this event...");
      break;
    }
    if (logger_)
      logger_->info("Ingest: Event response not successful; trying once again...");
    platform::Timing::Sleep(std::chrono::seconds(1));
  }
  return result;
}

}  // namespace AnalyticsFramework

using AnalyticsFramework::IngestManager;

int32_t IngestInit(nelvo::Logger* logger, int32_t environment, const char* proxyUser,
                   const char* proxyPassword) {
  return IngestManager::getInstance().init(logger, environment, proxyUser, proxyPassword);
}

// Drains the queue within this call, so the caller may block for up to that many seconds.
int32_t IngestSetWaitTime(int32_t seconds) {
  IngestManager::getInstance().waitForQueue(seconds);
  return AnalyticsFramework::kAnalyticsSuccess;
}

int32_t IngestSetHost(const char* host) {
  if (host == nullptr)
    return AnalyticsFramework::kAnalyticsMissingArgument;
  return IngestManager::getInstance().setHost(host);
}

int32_t IngestSetProxyCredentials(const char* user, const char* password) {
  if (user == nullptr || password == nullptr)
    return AnalyticsFramework::kAnalyticsMissingArgument;
  return IngestManager::getInstance().setProxyCredentials(user, password);
}

int32_t IngestCreateEvent(char** handle, const char* project, const char* ingestType) {
  if (handle == nullptr || project == nullptr)
    return AnalyticsFramework::kAnalyticsMissingArgument;
  return IngestManager::getInstance().createEvent(handle, project, ingestType);
}

// The handle must be the very buffer that createEvent handed out; a copy with the same text is not
// found (-7).
int32_t IngestAddProperty(const char* handle, const char* name, const char* value) {
  if (handle == nullptr || name == nullptr || value == nullptr)
    return AnalyticsFramework::kAnalyticsMissingArgument;
  return IngestManager::getInstance().addProperty(handle, name, value);
}

// Queued events are batched by the identity of apiKey, not by its text: pass the same pointer for
// events that should share a POST.
int32_t IngestSendEvent(const char* apiKey, const char* handle, int32_t mode) {
  if (apiKey == nullptr || handle == nullptr)
    return AnalyticsFramework::kAnalyticsMissingArgument;
  return IngestManager::getInstance().sendEvent(apiKey, handle, mode);
}

// The destructor calls shutdown again, so shutdown has to stand a second call.
int32_t IngestShutdown() {
  IngestManager::getInstance().shutdown();
  IngestManager::destroyInstance();
  return AnalyticsFramework::kAnalyticsSuccess;
}
