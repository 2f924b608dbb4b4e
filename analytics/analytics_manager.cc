/*
 * Keeps registered events in a map keyed by handle address and sends them either on the caller's
 * thread or through the worker. A send looks up the record, stamps its context and passes it to
 * the derived sendEvents directly or by way of the processor; postEvent is the HTTP step offered
 * to those derived managers. Registry, processor pointer, proxy credentials and posts in flight
 * have a lock each, and none is held during a request. For a bounded end of the run, waitForQueue
 * comes before shutdown, which reads the deadline it stored.
 */
#include "analytics/analytics_manager.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "nelvoutils/http_connector.h"
#include "platform/timing.h"

namespace AnalyticsFramework {
namespace {

constexpr int32_t kRequestTimeoutSeconds = 30;
constexpr int32_t kConnectorTimedOut = 2;
// The connector's two proxy-authentication results: the proxy's 407 after a server-credential
// re-send (190), and a 407 that the stored credentials, or their absence, did not satisfy (191).
constexpr int32_t kConnectorProxyAuthentication = 190;
constexpr int32_t kConnectorProxyAuthenticationFailed = 191;

}  // namespace

// The derived part is already gone here, so a worker still running would have no sendEvents to
// call. When the derived destructor has shut down first, this finds no processor and returns at
// once.
AnalyticsManager::~AnalyticsManager() {
  shutdown();
}

// A null leaves the stored text as it is, so user and password can be changed separately. An empty
// user makes postEvent set no proxy credentials.
int32_t AnalyticsManager::setProxyCredentials(const char* user, const char* password) {
  ScopedLock lock(&proxyLock_);
  if (user != nullptr)
    proxyUser_ = user;
  if (password != nullptr)
    proxyPassword_ = password;
  return kAnalyticsSuccess;
}

// The event must not be null: its GUID is read at once. The reference to the GUID stays good after
// the move, since only the pointer changes hands.
void AnalyticsManager::registerEvent(std::unique_ptr<AnalyticsEvent> event, char** handle) {
  auto data = std::make_shared<AnalyticsData>();
  const std::string& guid = event->guid();
  data->handle = std::make_unique<char[]>(guid.size() + 1);
  std::memcpy(data->handle.get(), guid.c_str(), guid.size() + 1);
  event->setHandle(data->handle.get());
  data->event = std::move(event);
  if (logger_)
    logger_->info("Event Guid generated is: '%s'", data->handle.get());
  *handle = data->handle.get();
  ScopedLock lock(&eventsLock_);
  // The key is read before the assignment empties the local pointer. It points into the buffer the
  // mapped record owns, so it stays valid while the entry holds that record.
  events_[data->handle.get()] = std::move(data);
}

// Returns a share of the record, so it outlives a removal by another thread once the lock is
// released.
std::shared_ptr<AnalyticsData> AnalyticsManager::find(const char* handle) {
  ScopedLock lock(&eventsLock_);
  auto found = events_.find(handle);
  return found == events_.end() ? nullptr : found->second;
}

size_t AnalyticsManager::eventCount() {
  ScopedLock lock(&eventsLock_);
  return events_.size();
}

int32_t AnalyticsManager::addProperty(const char* handle, const char* name, const char* value) {
  if (handle == nullptr || name == nullptr || value == nullptr)
    return kAnalyticsMissingArgument;
  std::shared_ptr<AnalyticsData> data = find(handle);
  if (!data) {
    if (logger_)
      logger_->info("There is no event with eventguid '%s'", handle);
    return kAnalyticsUnknownEvent;
  }
  if (!data->event->setProperty(name, value)) {
    if (logger_)
      logger_->error("AnalyticsManager",
                     "Adding Property '%s' with value '%s' for eventguid '%s' failed", name, value,
                     handle);
    return kAnalyticsPropertyNotAdded;
  }
  return kAnalyticsSuccess;
}

int32_t AnalyticsManager::sendEvent(const char* context, const char* handle, int32_t mode) {
  if (handle == nullptr)
    return kAnalyticsMissingArgument;
  std::shared_ptr<AnalyticsData> data = find(handle);
  if (!data) {
    if (logger_)
      logger_->error("AnalyticsManager",
                     "Invalid Event to be send. There is no event with GUID: '%s'", handle);
    return kAnalyticsUnknownEvent;
  }
  // Filled in before the record is queued, because the worker compares these fields when it forms
  // batches. A null context and an empty one both store empty text; hasContext tells them apart.
  data->hasContext = context != nullptr;
  data->context = context != nullptr ? context : "";
  data->contextIdentity = context;
  // Past this point the handle is used up. The worker removes a queued record after its send,
  // while a refused or immediate one is removed here whatever the result, so a failed send cannot
  // be repeated with the same handle.
  if (mode == kSendQueued) {
    std::shared_ptr<AsynchEventProcessor> queue = processor();
    if (queue && queue->enqueue(data))
      return kAnalyticsSuccess;
    removeData(data);
    return kAnalyticsSendFailed;
  }
  int32_t result = sendEvents({data});
  removeData(data);
  return result;
}

int32_t AnalyticsManager::removeEvent(const char* handle) {
  // Declared outside the locked block so that, if this is the last holder, the event is destroyed
  // after the lock is released. A record still queued is shared by the queue and is sent all the
  // same.
  std::shared_ptr<AnalyticsData> data;
  {
    ScopedLock lock(&eventsLock_);
    auto found = events_.find(handle);
    if (found == events_.end())
      return kAnalyticsSuccess;
    data = std::move(found->second);
    events_.erase(found);
  }
  return kAnalyticsSuccess;  // the record (event and buffer) goes with its last holder
}

// The caller's own pointer keeps the record alive through the erase, so the handle can be read and
// no event is destroyed under the lock.
void AnalyticsManager::removeData(const std::shared_ptr<AnalyticsData>& data) {
  ScopedLock lock(&eventsLock_);
  auto found = events_.find(data->handle.get());
  if (found != events_.end() && found->second == data)
    events_.erase(found);
}

namespace {

// The body as logged: the key a request carries is masked wherever the body repeats it (the
// installer's ingest project is named after its key).
std::string LoggedBody(std::string body, const std::map<std::string, std::string>& query,
                       const std::map<std::string, std::string>& headers) {
  constexpr char kMask[] = "<redacted>";
  for (const auto& [fields, name] :
       {std::pair{&query, "api_key"}, std::pair{&headers, "x-api-key"}}) {
    // An empty key must be skipped: it would match at every position and the body would grow
    // without end.
    auto secret = fields->find(name);
    if (secret == fields->end() || secret->second.empty())
      continue;
    // The search resumes behind the mask just written, so a key that occurs in the mask's own text
    // is not found there again. With the key "red", "red-1" becomes "<redacted>-1" and the search
    // goes on at position 10.
    for (size_t at = body.find(secret->second); at != std::string::npos;
         at = body.find(secret->second, at + sizeof kMask - 1))
      body.replace(at, secret->second.size(), kMask);
  }
  return body;
}

}  // namespace

int32_t AnalyticsManager::postEvent(std::string& responseBody, const std::string& body,
                                    const std::map<std::string, std::string>& query,
                                    const std::map<std::string, std::string>& headers) {
  HTTPConnector connector;
  connector.setLogger(logger_);
  {
    // Held just for the handover, so new credentials need not wait for a request to end.
    ScopedLock lock(&proxyLock_);
    if (!proxyUser_.empty())
      connector.setProxyCredentials(proxyUser_, proxyPassword_);
  }
  HTTPRequestInfo request;
  request.host = baseUrl_;
  request.path = HTTPConnector::AppendQueryParameters(path_, query);
  request.method = "POST";
  request.body = body;
  request.headers = headers;
  request.timeout = kRequestTimeoutSeconds;
  if (logger_)
    logger_->trace("Sending event: %s", LoggedBody(body, query, headers).c_str());
  std::map<std::string, std::string> responseHeaders;
  {
    // The flag check and the insertion share one lock. Otherwise cutSends could set the flag and
    // scan the set between them, and this request would go out without being asked to end.
    std::lock_guard lock(sendMutex_);
    if (sendsCut_.load()) {
      if (logger_)
        logger_->info("The run is ending: the event is not sent");
      return kAnalyticsSendFailed;
    }
    inFlight_.insert(&connector);
  }
  const int32_t result = connector.SendHTTPRequest(request, responseHeaders, responseBody);
  {
    // The connector lives on this stack. Taking it out under the lock means cutSends cannot be
    // calling it when it is destroyed.
    std::lock_guard lock(sendMutex_);
    inFlight_.erase(&connector);
  }
  if (result == 0) {
    if (logger_)
      logger_->debug("Events sent successfully");
    return kAnalyticsSuccess;
  }
  if (logger_)
    logger_->error("AnalyticsManager", "SendEvent failed. HTTPConnectorResponse is : %d", result);
  if (result == kConnectorTimedOut)
    return kAnalyticsTimedOut;
  if (result == kConnectorProxyAuthentication || result == kConnectorProxyAuthenticationFailed)
    return kAnalyticsProxyAuthenticationRequired;
  return kAnalyticsSendFailed;
}

// The returned share keeps the processor alive through a concurrent shutdown; once stopped, it
// refuses new events.
std::shared_ptr<AsynchEventProcessor> AnalyticsManager::processor() {
  ScopedLock lock(&processorLock_);
  return processor_;
}

void AnalyticsManager::startProcessor() {
  // A manager started again (a new init) sends again, until its next drain gives a bound.
  {
    std::lock_guard lock(sendMutex_);
    sendsCut_.store(false);
  }
  drainDeadline_.store(0);
  // Started before it is published, so no sender finds a processor without its worker. The
  // previous one is stopped after the lock is released, because it first sends what it still
  // holds.
  auto started = std::make_shared<AsynchEventProcessor>(logger_);
  started->start(this);
  std::shared_ptr<AsynchEventProcessor> previous;
  {
    ScopedLock lock(&processorLock_);
    previous = std::move(processor_);
    processor_ = std::move(started);
  }
  if (previous)
    previous->stop();
}

int32_t AnalyticsManager::waitForQueue(int32_t seconds) {
  // The bound covers the send in flight too: an event service that takes the request and never
  // answers would otherwise hold the end of the run for the send's time-out and its retry.
  const auto deadline = platform::Timing::Deadline(std::chrono::seconds(std::max(seconds, 0)));
  // The same end serves the queue and the later shutdown: of 10 seconds, a queue that empties in 7
  // leaves 3 for the send in flight. Zero means no bound was given, so the stored count is at
  // least 1.
  drainDeadline_.store(std::max<int64_t>(deadline.time_since_epoch().count(), 1));
  if (std::shared_ptr<AsynchEventProcessor> queue = processor())
    queue->waitForQueue(seconds);
  return kAnalyticsSuccess;
}

int32_t AnalyticsManager::shutdown() {
  std::shared_ptr<AsynchEventProcessor> stopping;
  {
    // Taking the pointer out lets one caller do the stopping; a second finds none and returns
    // success.
    ScopedLock lock(&processorLock_);
    stopping = std::move(processor_);
  }
  if (!stopping)
    return kAnalyticsSuccess;
  // Without a bound, the join below waits as long as the sends take. With one, the worker must be
  // asked to stop before the wait, or it would sit idle until the deadline; after a cut, later
  // posts are refused, so the join follows soon.
  if (const int64_t ticks = drainDeadline_.load(); ticks != 0) {
    const std::chrono::steady_clock::time_point deadline{
        std::chrono::steady_clock::duration(ticks)};
    stopping->requestStop();
    if (!stopping->waitUntilEnded(deadline))
      cutSends();
  }
  stopping->stop();
  return kAnalyticsSuccess;
}

void AnalyticsManager::cutSends() {
  if (logger_)
    logger_->info("The event service has not answered in the time given: the send is ended");
  // A connector may not have begun its request when it is first asked to end: it is asked
  // until it ends or its send is over.
  for (;;) {
    {
      std::lock_guard lock(sendMutex_);
      sendsCut_.store(true);
      bool unanswered = false;
      // Cancel stands before the "or" so that a connector is asked even when an earlier one has
      // not answered.
      for (HTTPConnector* connector : inFlight_)
        unanswered = !connector->Cancel() || unanswered;
      if (!unanswered)
        return;
    }
    // Sleeps with the mutex released: postEvent needs it to take out a finished connector.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace AnalyticsFramework
