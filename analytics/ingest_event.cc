/*
 * Renders events as JSON: toIngestJson wraps the object that toJsonValue builds in a document of
 * one event, while a batch appends such objects itself.
 */
#include "analytics/ingest_event.h"

#include <json/json.h>

#include "nelvoutils/json_utils.h"

namespace AnalyticsFramework {

void IngestEvent::toJsonValue(Json::Value& object) const {
  Json::Value data(Json::objectValue);
  data["event.guid"] = guid();
  data["event.dts_start"] = time;
  data["event.dts_end"] = time;
  // Copied after the built-in fields, so a property of the same name wins: "event.guid" set to
  // "replaced-guid" replaces the handle's guid.
  for (const auto& [name, value] : properties())
    data[name] = value;
  object = Json::Value(Json::objectValue);
  object["data"] = data;
  object["environment"] = environment == 1 ? "STAGE" : "PROD";
  object["ingesttype"] = ingestType;
  object["project"] = project;
  object["time"] = time;
}

int IngestEvent::toIngestJson(std::string& json) {
  Json::Value document(Json::objectValue);
  Json::Value object;
  toJsonValue(object);
  document["events"].append(object);
  json = JsonUtils::WriteCompact(document);
  return 1;
}

}  // namespace AnalyticsFramework
