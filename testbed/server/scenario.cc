#include "testbed/server/scenario.h"

#include <json/json.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

namespace testbed {
namespace {

[[noreturn]] void Fail(const std::string& what) {
  throw std::runtime_error("scenario: " + what);
}

void OnlyKeys(const Json::Value& object, const std::set<std::string>& allowed,
              const std::string& where) {
  if (!object.isObject())
    Fail(where + " must be an object");
  for (const std::string& key : object.getMemberNames())
    if (!allowed.count(key))
      Fail("unknown key \"" + key + "\" in " + where);
}

std::string Text(const Json::Value& value, const std::string& where) {
  if (!value.isString())
    Fail(where + " must be a string");
  return value.asString();
}

uint64_t Number(const Json::Value& value, const std::string& where) {
  if (!value.isUInt64())
    Fail(where + " must be a non-negative integer");
  return value.asUInt64();
}

bool Flag(const Json::Value& value, const std::string& where) {
  if (!value.isBool())
    Fail(where + " must be true or false");
  return value.asBool();
}

// Sets `out` from `object[key]` when the key is present.
template <typename T, typename Parse>
void Optional(const Json::Value& object, const char* key, const std::string& where, T& out,
              Parse parse) {
  if (object.isMember(key))
    out = parse(object[key], where + "." + key);
}

std::string Resolve(const std::string& name, const std::string& base_folder) {
  if (name.empty() || name.front() == '/' || base_folder.empty())
    return name;
  return base_folder + "/" + name;
}

Body ParseBody(const Json::Value& value, const std::string& base, const std::string& where) {
  if (value.isString())
    return Body::Text(value.asString());
  OnlyKeys(value, {"text", "file", "generated"}, where);
  if (value.size() != 1)
    Fail(where + " needs exactly one of text, file, generated");
  if (value.isMember("text"))
    return Body::Text(Text(value["text"], where + ".text"));
  if (value.isMember("file"))
    return Body::File(Resolve(Text(value["file"], where + ".file"), base));
  const Json::Value& generated = value["generated"];
  OnlyKeys(generated, {"seed", "size"}, where + ".generated");
  return Body::Generated(Number(generated["seed"], where + ".generated.seed"),
                         Number(generated["size"], where + ".generated.size"));
}

Headers ParseHeaders(const Json::Value& value, const std::string& where) {
  Headers headers;
  if (value.isObject()) {
    for (const std::string& name : value.getMemberNames())
      headers.emplace_back(name, Text(value[name], where + "." + name));
  } else if (value.isArray()) {
    for (const Json::Value& pair : value) {
      if (!pair.isArray() || pair.size() != 2)
        Fail(where + " entries must be [name, value]");
      headers.emplace_back(Text(pair[0], where), Text(pair[1], where));
    }
  } else {
    Fail(where + " must be an object or a list of pairs");
  }
  return headers;
}

platform::Timing::Nominal Millis(const Json::Value& value, const std::string& where) {
  return platform::Timing::Nominal(static_cast<int64_t>(Number(value, where)));
}

Faults ParseFaults(const Json::Value& value, const std::string& where) {
  OnlyKeys(value,
           {"drop_after", "delay_headers_ms", "stall_after", "stall_ms", "trickle_bytes",
            "trickle_interval_ms", "rate_limit", "corrupt"},
           where);
  Faults faults;
  Optional(value, "drop_after", where, faults.drop_after, Number);
  Optional(value, "delay_headers_ms", where, faults.delay_headers, Millis);
  Optional(value, "stall_after", where, faults.stall_after, Number);
  Optional(value, "stall_ms", where, faults.stall, Millis);
  Optional(value, "trickle_bytes", where, faults.trickle_bytes, Number);
  Optional(value, "trickle_interval_ms", where, faults.trickle_interval, Millis);
  Optional(value, "rate_limit", where, faults.rate_limit, Number);
  if (value.isMember("corrupt")) {
    const Json::Value& corrupt = value["corrupt"];
    OnlyKeys(corrupt, {"first", "last", "once"}, where + ".corrupt");
    Faults::Corruption corruption;
    corruption.first = Number(corrupt["first"], where + ".corrupt.first");
    corruption.last = Number(corrupt["last"], where + ".corrupt.last");
    Optional(corrupt, "once", where + ".corrupt", corruption.once, Flag);
    if (corruption.last < corruption.first)
      Fail(where + ".corrupt: last is before first");
    faults.corrupt = corruption;
  }
  return faults;
}

RangeMode ParseRangeMode(const Json::Value& value, const std::string& where) {
  const std::string text = Text(value, where);
  if (text == "honour")
    return RangeMode::kHonour;
  if (text == "whole")
    return RangeMode::kWholeBody;
  if (text == "refuse")
    return RangeMode::kRefuse;
  if (text == "wrong_length")
    return RangeMode::kWrongLength;
  Fail(where + " must be honour, whole, refuse or wrong_length");
}

Acknowledgement ParseAcknowledgement(const Json::Value& value, const std::string& where) {
  const std::string text = Text(value, where);
  if (text == "echo")
    return Acknowledgement::kEcho;
  if (text == "different")
    return Acknowledgement::kDifferent;
  if (text == "upper_case")
    return Acknowledgement::kUpperCase;
  if (text == "missing")
    return Acknowledgement::kMissing;
  Fail(where + " must be echo, different, upper_case or missing");
}

ScenarioRoute ParseRoute(const Json::Value& value, const std::string& base,
                         const std::string& where) {
  OnlyKeys(value,
           {"path", "method", "status", "headers", "body", "content_type", "etag", "last_modified",
            "gzip", "omit_content_length", "ranges", "redirect", "cookie_echo", "faults", "service",
            "acknowledgement"},
           where);
  ScenarioRoute route;
  route.path = Text(value["path"], where + ".path");
  if (route.path.empty() || route.path.front() != '/')
    Fail(where + ".path must start with /");
  Reply& reply = route.reply;
  Optional(value, "method", where, route.method, Text);
  if (value.isMember("redirect")) {
    reply.status = 302;
    reply.headers.emplace_back("Location", Text(value["redirect"], where + ".redirect"));
  }
  if (value.isMember("status")) {
    const uint64_t status = Number(value["status"], where + ".status");
    if (status < 100 || status > 999)
      Fail(where + ".status must be an HTTP status");
    reply.status = static_cast<int>(status);
  }
  if (value.isMember("headers")) {
    Headers headers = ParseHeaders(value["headers"], where + ".headers");
    reply.headers.insert(reply.headers.end(), headers.begin(), headers.end());
  }
  if (value.isMember("body"))
    reply.body = ParseBody(value["body"], base, where + ".body");
  Optional(value, "content_type", where, reply.content_type, Text);
  Optional(value, "etag", where, reply.etag, Text);
  Optional(value, "last_modified", where, reply.last_modified, Text);
  Optional(value, "gzip", where, reply.gzip, Flag);
  Optional(value, "omit_content_length", where, reply.omit_content_length, Flag);
  Optional(value, "ranges", where, reply.ranges, ParseRangeMode);
  Optional(value, "cookie_echo", where, route.cookie_echo, Flag);
  Optional(value, "faults", where, reply.faults, ParseFaults);
  Optional(value, "service", where, route.service, Text);
  if (!route.service.empty() && route.service != "hosted_events" && route.service != "ingest")
    Fail(where + ".service must be hosted_events or ingest");
  Optional(value, "acknowledgement", where, route.acknowledgement, ParseAcknowledgement);
  return route;
}

}  // namespace

Scenario ParseScenario(const std::string& json, const std::string& base_folder) {
  Json::CharReaderBuilder builder;
  builder["rejectDupKeys"] = true;
  Json::Value root;
  std::string errors;
  std::istringstream in(json);
  if (!Json::parseFromStream(builder, in, &root, &errors))
    Fail("not valid JSON: " + errors);
  OnlyKeys(root, {"tls", "expired_certificate", "record", "routes"}, "the scenario");
  Scenario scenario;
  if (root.isMember("tls"))
    scenario.options.tls = Flag(root["tls"], "tls");
  if (root.isMember("expired_certificate"))
    scenario.options.expired_certificate = Flag(root["expired_certificate"], "expired_certificate");
  if (root.isMember("record"))
    scenario.options.record_file = Resolve(Text(root["record"], "record"), base_folder);
  if (root.isMember("routes")) {
    if (!root["routes"].isArray())
      Fail("routes must be a list");
    for (Json::ArrayIndex i = 0; i < root["routes"].size(); ++i)
      scenario.routes.push_back(
          ParseRoute(root["routes"][i], base_folder, "routes[" + std::to_string(i) + "]"));
  }
  return scenario;
}

Scenario LoadScenario(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    Fail("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  return ParseScenario(text.str(), std::filesystem::path(path).parent_path().string());
}

void AddScenarioRoutes(const Scenario& scenario, TestServer& server) {
  for (const ScenarioRoute& route : scenario.routes) {
    const EventServiceBehaviour behaviour{route.reply.status, route.acknowledgement,
                                          route.reply.faults};
    if (route.service == "hosted_events")
      AddHostedEventRoute(server, behaviour, route.path);
    else if (route.service == "ingest")
      AddIngestRoute(server, behaviour, route.path);
    else if (route.cookie_echo)
      server.AddCookieEcho(route.path);
    else
      server.AddRoute(route.method, route.path, route.reply);
  }
}

}  // namespace testbed
