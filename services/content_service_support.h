#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

// What the onboarding carousel and the survey share of the content service's
// requests and page texts.
namespace content_service {

// The page text of `loadOnboarding` and `loadSurvey`: compact JSON ending in a
// line feed, {"data":<the reply>,"error":"false"} when `body` parses as JSON,
// else {"data":{},"error":"true"} ("error" is a JSON string).
std::string PageText(const std::string& body);
// The failure's page text: {"data":{},"error":"true"}.
std::string FailureText();

// Wall-clock milliseconds.
int64_t NowMs();

// The request address's placeholders: `codeName` ("{appCode}" or
// "{contextid}") by the configuration's product code, "{locale}" by the run's
// locale, "{productVersion}" by the installer's version, "{osVersion}" by the
// system's version with ":" and the kernel's bitness, "{platform}" by the
// run's platform; every occurrence of each, in that order.
std::string ExpandPlaceholders(std::string url, const std::string& codeName);

// `text` parsed as JSON; false when it is not.
bool ParseJson(const std::string& text, Json::Value& root);
// A member read as text: a string as it is, a number in decimal, a boolean as
// "true" or "false"; absent, null, objects and arrays as the empty text.
std::string MemberText(const Json::Value& object, const char* name);
// A member that is a JSON string; any other (or none) reads as the empty text.
std::string StringMember(const Json::Value& object, const char* name);

}  // namespace content_service
