/*
 * Sends hosted events over HTTPS one at a time and confirms each from the service's answer. init
 * chooses host and path and starts the worker; a descriptor must be registered and an event
 * created before sendEvents can stamp, render and post it. The descriptors have their own lock,
 * because sending can run on the worker while a caller registers another. The plain functions at
 * the end forward to the singleton, which QEVShutdown destroys.
 */
#include "analytics/qev_manager.h"

#include <chrono>
#include <memory>

#include "analytics/analytics_utils.h"
#include "analytics/manager_singleton.h"
#include "analytics/qev_event.h"
#include "analytics/service_hosts.h"
#include "nelvoutils/xml_parser.h"
#include "platform/timing.h"

namespace AnalyticsFramework {
namespace {

constexpr const char* kQEVPath = "/hsmessaging/rest";
// The first POST and one repeat.
constexpr int kAttempts = 2;

}  // namespace

QEVManager& QEVManager::getInstance() {
  return ManagerSingleton<QEVManager>::get();
}

void QEVManager::destroyInstance() {
  ManagerSingleton<QEVManager>::destroy();
}

QEVManager::~QEVManager() {
  // The worker calls sendEvents: it ends while this object is whole.
  shutdown();
}

int32_t QEVManager::init(nelvo::Logger* logger, int32_t environment, const char* proxyUser,
                         const char* proxyPassword) {
  logger_ = logger;
  const HostedEventHosts hosts = ServiceHosts::HostedEvents();
  std::string host = hosts.acceptance;
  // Assigned afresh before a suffix is added, so a second init does not pile up queries:
  // environment 3 gives "/hsmessaging/rest?env=qa2" each time.
  path_ = kQEVPath;
  switch (environment) {
    case 1:
      host = hosts.development;
      break;
    case 2:
      host = hosts.qa;
      break;
    case 3:
      host = hosts.qa;
      path_ += "?env=qa2";
      break;
    case 4:
    case 6:
      host = hosts.stage;
      break;
    case 5:
      host = hosts.stage;
      path_ += "?env=PR-Prod";
      break;
    default:
      break;
  }
  baseUrl_ = "https://" + host;
  // sendEvents reads only the front entry of its batch, so events have to reach it one by one.
  batching_ = false;
  setProxyCredentials(proxyUser, proxyPassword);
  // Started last, so that logger, host, path and credentials are in place before the worker can
  // send.
  startProcessor();
  return kAnalyticsSuccess;
}

int32_t QEVManager::setClientAppDescriptor(const char** id, const char* name, const char* version,
                                           const char* prefix) {
  if (id == nullptr || name == nullptr || version == nullptr || prefix == nullptr)
    return kAnalyticsMissingArgument;
  std::string xml;
  {
    NelvoUtils::XMLParser parser;
    NelvoUtils::XMLNodeHandle root = nullptr;
    if (!parser.initWithXMLString("<ClientAppDescriptor/>") || !parser.getRootNode(root) ||
        !parser.addChildToNode("clientAppName", name, root) ||
        !parser.addChildToNode("clientAppVersion", version, root) ||
        !parser.addChildToNode("qevPrefix", prefix, root) || !parser.getXMLString(xml)) {
      if (logger_)
        logger_->error("QEVManager", "Error contructing CAD xml");
      return kAnalyticsDescriptorXmlNotBuilt;
    }
  }
  const std::string key = std::string(prefix) + "." + name + "." + version;
  std::string guid;
  if (!generateEventGuid(guid))
    return kAnalyticsNoGuid;
  ScopedLock lock(&descriptorsLock_);
  descriptors_.emplace(guid, std::make_pair(xml, key));
  // The caller gets a pointer into the map's own key, not into the local `guid`, which ends with
  // this call. Entries of a std::map stay where they are when others are inserted, so later
  // registrations leave earlier ids valid.
  auto found = descriptors_.find(guid);
  if (found == descriptors_.end())
    return kAnalyticsNoGuid;
  *id = found->first.c_str();
  return kAnalyticsSuccess;
}

int32_t QEVManager::createEvent(char** handle, const char* code, const char* subcode,
                                const char* userGuid, const char* reqActionCode,
                                const char* userTID, const char* blob) {
  if (handle == nullptr || code == nullptr || subcode == nullptr)
    return kAnalyticsMissingArgument;
  std::string guid;
  if (!generateEventGuid(guid))
    return kAnalyticsNoGuid;
  auto event = std::make_unique<QEVEvent>(guid, code, subcode);
  if (userGuid != nullptr)
    event->userGuid = userGuid;
  if (reqActionCode != nullptr)
    event->eventReqActionCode = reqActionCode;
  if (userTID != nullptr)
    event->userTID = userTID;
  if (blob != nullptr)
    event->blob = blob;
  registerEvent(std::move(event), handle);
  return kAnalyticsSuccess;
}

// Looks up the descriptor, stamps the event, renders it once and posts it at most twice. The
// result is that of the last POST alone: an answer without the right GUID is logged but still
// returns 0.
int32_t QEVManager::sendEvents(const Batch& batch) {
  if (batch.empty() || !batch.front() || !batch.front()->event)
    return kAnalyticsMissingArgument;
  const AnalyticsData& data = *batch.front();
  std::string key;
  {
    // Held only while the key is copied, so a slow POST or the pause before a repeat does not hold
    // up setClientAppDescriptor.
    ScopedLock lock(&descriptorsLock_);
    auto found = data.hasContext ? descriptors_.find(data.context) : descriptors_.end();
    if (found == descriptors_.end())
      return kAnalyticsUnknownDescriptor;
    key = found->second.second;
  }
  // The cast is unchecked and relies on createEvent, which registers QEVEvent objects.
  auto* event = static_cast<QEVEvent*>(data.event.get());
  // Must come before toQEVXml, which leaves out empty fields. The same text goes into "TimeStamp"
  // below, so the two times agree.
  getISOTimeStamp(event->eventDts);
  event->eventSource = key;
  event->setProperty("TimeStamp", event->eventDts);
  // Presence decides, so a caller's own workflow id is kept. When no id can be read or created,
  // the event goes without one.
  if (!event->hasProperty("zeqWorkflowID")) {
    const std::string workflowId = readOrCreateWorkflowId(kBootstrapperWorkflowId);
    if (!workflowId.empty())
      event->setProperty("zeqWorkflowID", workflowId);
  }

  std::string body;
  {
    std::string eventXml;
    NelvoUtils::XMLParser eventDocument;
    NelvoUtils::XMLParser list;
    NelvoUtils::XMLNodeHandle eventRoot = nullptr;
    NelvoUtils::XMLNodeHandle listRoot = nullptr;
    // The event is rendered alone, parsed again and its root added below `eventList`, the document
    // the service is sent. The && chain stops at the first failing step, so no half-built body is
    // posted.
    if (!event->toQEVXml(eventXml) || !eventDocument.initWithXMLString(eventXml) ||
        !eventDocument.getRootNode(eventRoot) || !list.initWithXMLString("<eventList/>") ||
        !list.getRootNode(listRoot) || !list.addChildToNode(eventRoot, listRoot) ||
        !list.getXMLString(body)) {
      if (logger_)
        logger_->error("QEVManager", "Error contructing raw xml to post to qev");
      return kAnalyticsDocumentNotBuilt;
    }
  }

  int32_t result = kAnalyticsSuccess;
  for (int attempt = 1; attempt <= kAttempts; ++attempt) {
    std::string response;
    result = postEvent(response, body, {}, {{"Content-Type", "text/xml"}});
    if (result != kAnalyticsSuccess)
      break;
    std::string acknowledged;
    NelvoUtils::XMLParser answer;
    // An answer that cannot be parsed, lacks the attribute or names another GUID counts as no
    // acknowledgement. With two such answers the loop posts, sleeps, posts again and gives up.
    if (answer.initWithXMLString(response) &&
        answer.stringValueForXQuery("/EventListAck/EventAck/@eventGuid", acknowledged) &&
        acknowledged == event->eventGuid) {
      if (logger_)
        logger_->debug("QEV: Events sent successfully. Response Guid Matched");
      break;
    }
    if (attempt == kAttempts) {
      if (logger_)
        logger_->info("QEV: Retrial also failed; Ignoring this event...");
      break;
    }
    if (logger_)
      logger_->info("QEV: Events sent successfully but response didn't come; trying once again...");
    // Blocks whichever thread is sending, so a caller that did not queue the event waits here
    // itself.
    platform::Timing::Sleep(std::chrono::seconds(1));
  }
  return result;
}

}  // namespace AnalyticsFramework

using AnalyticsFramework::QEVManager;

int32_t QEVInit(nelvo::Logger* logger, int32_t environment, const char* proxyUser,
                const char* proxyPassword) {
  return QEVManager::getInstance().init(logger, environment, proxyUser, proxyPassword);
}

int32_t QEVSetWaitTime(int32_t seconds) {
  QEVManager::getInstance().waitForQueue(seconds);
  return AnalyticsFramework::kAnalyticsSuccess;
}

int32_t QEVSetProxyCredentials(const char* user, const char* password) {
  if (user == nullptr || password == nullptr)
    return AnalyticsFramework::kAnalyticsMissingArgument;
  return QEVManager::getInstance().setProxyCredentials(user, password);
}

int32_t QEVSetClientAppDescriptor(const char** id, const char* name, const char* version,
                                  const char* prefix) {
  if (id == nullptr || name == nullptr || version == nullptr || prefix == nullptr)
    return AnalyticsFramework::kAnalyticsMissingArgument;
  return QEVManager::getInstance().setClientAppDescriptor(id, name, version, prefix);
}

int32_t QEVCreateEvent(char** handle, const char* code, const char* subcode, const char* userGuid,
                       const char* reqActionCode, const char* userTID, const char* blob) {
  // Empty codes are refused here like null ones, while the manager's createEvent tests for null
  // only.
  if (handle == nullptr || code == nullptr || subcode == nullptr || *code == '\0' ||
      *subcode == '\0')
    return AnalyticsFramework::kAnalyticsMissingArgument;
  return QEVManager::getInstance().createEvent(handle, code, subcode, userGuid, reqActionCode,
                                               userTID, blob);
}

int32_t QEVAddProperty(const char* handle, const char* name, const char* value) {
  if (handle == nullptr || name == nullptr || value == nullptr)
    return AnalyticsFramework::kAnalyticsMissingArgument;
  return QEVManager::getInstance().addProperty(handle, name, value);
}

int32_t QEVSendEvent(const char* descriptorId, const char* handle, int32_t mode) {
  if (descriptorId == nullptr || handle == nullptr)
    return AnalyticsFramework::kAnalyticsMissingArgument;
  return QEVManager::getInstance().sendEvent(descriptorId, handle, mode);
}

// The result is kept before the manager goes. Its destructor calls shutdown again, so shutdown has
// to bear a second call. Descriptor ids handed out earlier point into the destroyed map and must
// not be used afterwards.
int32_t QEVShutdown() {
  const int32_t result = QEVManager::getInstance().shutdown();
  QEVManager::destroyInstance();
  return result;
}
