#pragma once

#include <string>

#include "analytics/analytics_event.h"

namespace AnalyticsFramework {

// An event of the hosted-event service, rendered as a `HostedServicesEvent` element.
class QEVEvent : public AnalyticsEvent {
 public:
  QEVEvent(std::string eventGuid, std::string eventCode, std::string eventSubCode)
      : AnalyticsEvent(eventGuid),
        eventGuid(std::move(eventGuid)),
        eventCode(std::move(eventCode)),
        eventSubCode(std::move(eventSubCode)) {}

  // The children in their fixed order, each only when not empty, then `eventParamData` with
  // the properties and the event's own "event.guid", "event.dts_end" and "event.user_guid".
  int toQEVXml(std::string& xml) override;

  std::string eventGuid;
  std::string eventDts;  // set when the event is sent
  std::string eventCode;
  std::string eventSubCode;
  std::string eventSource;  // the descriptor key, set when the event is sent
  std::string userGuid;
  std::string eventReqActionCode;
  std::string userTID;
  std::string blob;
};

}  // namespace AnalyticsFramework
