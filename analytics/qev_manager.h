#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "analytics/analytics_manager.h"
#include "nelvoutils/logger.h"
#include "nelvoutils/named_lock.h"

namespace AnalyticsFramework {

// The manager of the hosted-event service: XML events, one per POST, checked against the
// service's acknowledgement. Events are reported under a client application descriptor.
// "TimeStamp" is set when the event is sent (so it moves to the end) and "zeqWorkflowID" when
// missing. The answer's /EventListAck/EventAck/@eventGuid must equal the event's GUID exactly;
// otherwise the same body is posted once more after a nominal second. A failed POST is not
// repeated. The hosted-event environment numbers (1 to 7) share no type with the ingest
// environment or the sign-in library's KvlEnvironment.
class QEVManager : public AnalyticsManager {
 public:
  // The singleton, made on first use.
  static QEVManager& getInstance();
  // Destroys the singleton (its worker first); the next getInstance makes a new one.
  static void destroyInstance();

  QEVManager() = default;
  ~QEVManager() override;

  // Environment numbers pick the host and path: 1 development, 2 and 3 QA, 4 to 6 stage, any
  // other the acceptance host (the installer passes 7). Starts the worker. 0.
  int32_t init(nelvo::Logger* logger, int32_t environment, const char* proxyUser,
               const char* proxyPassword);
  // Registers a descriptor; `id` receives the registry's own id text, valid for the manager's
  // life. 0, 250 (descriptor XML not built) or 254 (no id).
  int32_t setClientAppDescriptor(const char** id, const char* name, const char* version,
                                 const char* prefix);
  // The last four may be null. 0, -3 or 254.
  int32_t createEvent(char** handle, const char* code, const char* subcode, const char* userGuid,
                      const char* reqActionCode, const char* userTID, const char* blob);
  int32_t sendEvents(const Batch& batch) override;

 private:
  NamedLock descriptorsLock_;
  // id -> (descriptor XML, descriptor key "prefix.name.version")
  std::map<std::string, std::pair<std::string, std::string>> descriptors_;
};

}  // namespace AnalyticsFramework

// The plain function interface of the hosted-event manager ("missing" is a null pointer: -3).
int32_t QEVInit(nelvo::Logger* logger, int32_t environment, const char* proxyUser,
                const char* proxyPassword);
int32_t QEVSetWaitTime(int32_t seconds);
int32_t QEVSetProxyCredentials(const char* user, const char* password);
int32_t QEVSetClientAppDescriptor(const char** id, const char* name, const char* version,
                                  const char* prefix);
int32_t QEVCreateEvent(char** handle, const char* code, const char* subcode, const char* userGuid,
                       const char* reqActionCode, const char* userTID, const char* blob);
int32_t QEVAddProperty(const char* handle, const char* name, const char* value);
// Mode 2 queues the event; any other value sends it at once.
int32_t QEVSendEvent(const char* descriptorId, const char* handle, int32_t mode);
int32_t QEVShutdown();
