#include "analytics/ingest_event.h"

#include <json/json.h>

namespace AnalyticsFramework {

void IngestEvent::toJsonValue(Json::Value& object) const {
  Json::Value data(Json::objectValue);
  data["event.guid"] = guid();
  data["event.dts_start"] = time;
  data["event.dts_end"] = time;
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
  json = WriteIngestDocument(document);
  return 1;
}

std::string WriteIngestDocument(const Json::Value& document) {
  // Members in key order, no blanks, non-ASCII escaped: one line, as the service expects.
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, document) + "\n";
}

}  // namespace AnalyticsFramework
