// ConfigXml's reading of the product data embedded in the disk image.

#include <json/json.h>

#include <cctype>
#include <memory>

#include "api/config/config_xml.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/string_utils.h"
#include "platform/text.h"

namespace {

constexpr const char* kClass = "ConfigXml";
const std::string kStaticFeaturePrefix = "com.talvo.vdq.fg.static.";

// A member of an object; null for anything else, so a document of another shape
// reads as one without the member instead of throwing.
const Json::Value& Member(const Json::Value& value, const char* name) {
  // The function returns a reference, so the null it falls back on has to outlive the call.
  static const Json::Value null;
  return value.isObject() ? value[name] : null;
}

// Strings, numbers (in decimal) and booleans as text; anything else as empty.
std::string Text(const Json::Value& value) {
  if (value.isArray() || value.isObject())
    return std::string();
  return value.asString();
}

}  // namespace

// Parsing fills a local root before the lock is taken, so text that fails to parse returns false
// with the configuration untouched. The readers then run in a fixed order, which decides the
// winner when two of them supply the same key: a static feature named version replaces the
// top-level version.
bool ConfigXml::initFromEmbeddedJson(const std::string& json) {
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  bool parsed = false;
  try {
    parsed = reader->parse(json.data(), json.data() + json.size(), &root, &errors);
  } catch (const std::exception&) {
    parsed = false;  // nesting beyond the reader's stack limit throws
  }
  if (!parsed)
    return false;

  // Held across the readers so that other threads taking this mutex see the document applied as a
  // whole. readContextParams locks it again on the same thread, so mutex_ has to be recursive.
  std::lock_guard lock(mutex_);
  setValueFromJson(root, "sapCode", "sapcode");
  setValueFromJson(root, "version", "version");
  setValueFromJson(root, "environment", "environment");
  setValueFromJson(root, "packageServiceUrl", "packageServiceUrl");
  readContextParams(root);
  readValuesFromFGFeaturesList(root);
  readProductSize(root);
  return true;
}

void ConfigXml::setValueFromJson(const Json::Value& root, const std::string& key,
                                 const char* member) {
  // Empty text leaves the earlier value in place: with 1.0 stored, a version of "" or ["2.0"]
  // keeps 1.0.
  std::string text = Text(Member(root, member));
  if (!text.empty())
    setValue(key, text);
}

void ConfigXml::readContextParams(const Json::Value& root) {
  const Json::Value& params = Member(root, "contextParams");
  Json::StyledWriter writer;
  // Decoding precedes the removal of line breaks because an escape can itself produce one:
  // a%20b%0Ay ends as "a by".
  std::string styled = platform::DecodePercentEscapesLeniently(writer.write(params));
  if (!styled.empty()) {
    StringUtils::ReplaceAll(styled, "\n", "");
    StringUtils::ReplaceAll(styled, "\r", "");
    setValue("contextParams", styled);
  }
  if (!params.isObject())
    return;
  std::lock_guard lock(mutex_);
  for (const std::string& name : params.getMemberNames()) {
    const Json::Value& member = params[name];
    std::string text;
    // Values here come from the parsed member, so percent escapes stay encoded, unlike in the
    // styled text above.
    if (member.isString()) {
      text = member.asString();
    } else if (member.isInt64()) {
      text = std::to_string(member.asInt64());
    } else if (member.isUInt64()) {
      // Reached by integers above the signed range, such as 9223372036854775808. Booleans, arrays
      // and fractions match no branch, leave the text empty and are skipped below.
      text = std::to_string(member.asUInt64());
    } else if (member.isObject()) {
      StringMap& named = namedMaps_[name];
      // A later document replaces this map instead of merging into it. Members that are not
      // strings, or are empty, are left out: {"k": "v", "e": "", "num": 3} gives just k.
      named.clear();
      for (const std::string& inner : member.getMemberNames()) {
        const Json::Value& entry = member[inner];
        if (entry.isString() && !entry.asString().empty())
          named[inner] = entry.asString();
      }
      continue;
    }
    if (text.empty())
      continue;
    values_[name] = text;
    contextParams_[name] = text;
  }
}

void ConfigXml::readValuesFromFGFeaturesList(const Json::Value& root) {
  const Json::Value& features = Member(root, "features");
  if (!features.isArray() || features.empty()) {
    InstallerLog(nelvo::kLogWarn, kClass,
                 "Inside readValuesFromFGFeaturesList. featureList is empty");
    return;
  }
  for (const Json::Value& feature : features) {
    const std::string key = Text(Member(feature, "feature"));
    if (key.empty()) {
      InstallerLog(nelvo::kLogWarn, kClass,
                   "Inside readValuesFromFGFeaturesList. featureKey is empty");
      continue;
    }
    // A key shorter than the prefix is compared at its own length and counts as a mismatch, so the
    // substr below cannot start past the end.
    if (key.compare(0, kStaticFeaturePrefix.size(), kStaticFeaturePrefix) != 0) {
      InstallerLog(nelvo::kLogWarn, kClass,
                   "Inside readValuesFromFGFeaturesList. featureKeyPrefix mismatch for key:%s",
                   key.c_str());
      continue;
    }
    const std::string name = key.substr(kStaticFeaturePrefix.size());
    const std::string data = Text(Member(feature, "data"));
    if (data.empty()) {
      InstallerLog(nelvo::kLogWarn, kClass,
                   "Inside readValuesFromFGFeaturesList. featureValue is empty for key %s",
                   key.c_str());
      continue;
    }
    setValue(name, data);
    InstallerLog(nelvo::kLogInfo, kClass,
                 "Inside readValuesFromFGFeaturesList. Adding param:: %s : %s", name.c_str(),
                 data.c_str());
  }
}

void ConfigXml::readProductSize(const Json::Value& root) {
  const Json::Value& architectures = Member(root, "architectures");
  for (const std::string& platform : initPlatformPriorityList()) {
    const Json::Value& entry = Member(architectures, StringUtils::ToLower(platform).c_str());
    // An absent, null or empty entry passes the choice to the next platform. A bare number such as
    // 5 is not empty, so it ends the search.
    if (entry.isNull() || ((entry.isArray() || entry.isObject()) && entry.empty()))
      continue;
    const std::string size = Text(Member(entry, "productSize"));
    if (StringUtils::StringToInt64(size) != 0)
      setValue("productSize", size);
    // The first filled entry decides even when it has no usable size; a lower-priority platform is
    // not consulted and the earlier productSize stays.
    return;
  }
}
