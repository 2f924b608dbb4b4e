/*
 * Builds page texts from service replies, fills in request addresses and reads JSON members as
 * text. PageText and FailureText share Compact, so success and failure have the same shape, and a
 * body that does not parse becomes the failure text. The member readers test the type before they
 * look up or convert, so an unexpected reply yields an empty text instead of a JsonCpp exception.
 */
#include "services/content_service_support.h"

#include <chrono>
#include <memory>

#include "api/application_context.h"
#include "nelvoutils/os_utils.h"
#include "nelvoutils/string_utils.h"

namespace content_service {
namespace {

std::string Compact(bool error, const Json::Value& data) {
  Json::Value root(Json::objectValue);
  root["error"] = error ? "true" : "false";
  root["data"] = data;
  Json::StreamWriterBuilder writer;
  writer["indentation"] = "";
  writer["emitUTF8"] = true;
  return Json::writeString(writer, root) + "\n";
}

}  // namespace

std::string PageText(const std::string& body) {
  Json::Value data;
  if (!ParseJson(body, data))
    return FailureText();
  return Compact(false, data);
}

std::string FailureText() {
  return Compact(true, Json::Value(Json::objectValue));
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string ExpandPlaceholders(std::string url, const std::string& codeName) {
  IApplicationContext* context = IApplicationContext::getInstance();
  std::string osVersion;
  GetOSVersionString(osVersion, true);
  // Without a context the placeholder still goes, replaced by nothing, so no braces remain in the
  // address.
  StringUtils::ReplaceAll(url, codeName, context ? context->config.getSapCode() : "");
  StringUtils::ReplaceAll(url, "{locale}", context ? context->locale : "");
  StringUtils::ReplaceAll(url, "{productVersion}", kInstallerVersion);
  StringUtils::ReplaceAll(url, "{osVersion}", osVersion);
  StringUtils::ReplaceAll(url, "{platform}", context ? context->platform : "");
  return url;
}

bool ParseJson(const std::string& text, Json::Value& root) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
}

std::string MemberText(const Json::Value& object, const char* name) {
  if (!object.isObject())
    return {};
  const Json::Value& member = object[name];
  if (member.isString())
    return member.asString();
  if (member.isBool())
    return member.asBool() ? "true" : "false";
  // JsonCpp also counts a real number without a fraction as integral, so 5.0 reads as "5". Values
  // that are not negative take the unsigned path, which covers numbers above the signed 64-bit
  // range.
  if (member.isIntegral())
    return member.isUInt64() ? std::to_string(member.asUInt64()) : std::to_string(member.asInt64());
  if (member.isDouble())
    return Json::writeString(Json::StreamWriterBuilder(), member);
  return {};
}

std::string StringMember(const Json::Value& object, const char* name) {
  if (!object.isObject() || !object[name].isString())
    return {};
  return object[name].asString();
}

}  // namespace content_service
