/*
 * Writes a JSON value as text through jsoncpp's stream writer, with the format settings fixed
 * here, and adds the final line feed.
 */
#include "nelvoutils/json_utils.h"

#include <json/json.h>

namespace JsonUtils {

std::string WriteCompact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["commentStyle"] = "None";
  builder["emitUTF8"] = false;
  builder["enableYAMLCompatibility"] = false;
  builder["dropNullPlaceholders"] = false;
  return Json::writeString(builder, value) + "\n";
}

}  // namespace JsonUtils
