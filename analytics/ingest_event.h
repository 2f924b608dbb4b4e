#pragma once

#include <cstdint>
#include <string>

#include "analytics/analytics_event.h"

namespace Json {
class Value;
}

namespace AnalyticsFramework {

// An event of the ingest service, rendered as one object of the document's "events" list.
class IngestEvent : public AnalyticsEvent {
 public:
  IngestEvent(std::string guid, std::string project, std::string ingestType, int32_t environment)
      : AnalyticsEvent(std::move(guid)),
        project(std::move(project)),
        ingestType(std::move(ingestType)),
        environment(environment) {}

  // {"events":[this event]} on one line, followed by a line feed.
  int toIngestJson(std::string& json) override;
  // The event's object: "data", "environment", "ingesttype", "project", "time".
  void toJsonValue(Json::Value& object) const;

  std::string time;  // set when the event is sent
  std::string project;
  std::string ingestType;
  int32_t environment;  // 1 stage, anything else production
};

}  // namespace AnalyticsFramework
