#include "services/features_data.h"

#include <json/json.h>

#include <memory>
#include <vector>

#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/string_utils.h"

namespace {
constexpr char kClass[] = "FeaturesData";
}

FeaturesData::~FeaturesData() = default;

bool FeaturesData::parseLctErrorCodeList(const std::string& featureData) {
  InstallerLog(nelvo::kLogInfo, kClass, "Inside parseLctErrorCodeList. FeatureData: %s",
               featureData.c_str());
  if (featureData.empty()) {
    InstallerLog(nelvo::kLogWarn, kClass,
                 "Inside parseLctErrorCodeList. Ignoring parsing due to empty feature data");
    return false;
  }
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  if (!reader->parse(featureData.data(), featureData.data() + featureData.size(), &root, &errors)) {
    InstallerLog(nelvo::kLogWarn, kClass, "Inside parseLctErrorCodeList. Parsing failed");
    return false;
  }
  // A member that is no text (or a document that is no object) holds no list.
  std::string list;
  if (root.isObject() && root["errorCodeList"].isString())
    list = root["errorCodeList"].asString();
  setLctErrorCodeList(list);
  if (list.empty()) {
    InstallerLog(nelvo::kLogWarn, kClass, "Inside parseLctErrorCodeList. errorCodeList not found");
    return false;
  }
  return true;
}

bool FeaturesData::isLctEnabled() {
  return enableLCT.load() && !getLctManifestUrl().empty();
}

bool FeaturesData::isLctErrorCode(const std::string& errorCode) {
  if (!isLctEnabled())
    return false;
  std::vector<std::string> codes;
  StringUtils::Split(codes, getLctErrorCodeList(), "|");
  for (const std::string& code : codes) {
    if (code == errorCode)
      return true;
  }
  return false;
}

std::string FeaturesData::getLctErrorCodeList() {
  std::lock_guard hold(textsLock_);
  return lctErrorCodeList_;
}

void FeaturesData::setLctErrorCodeList(const std::string& list) {
  std::lock_guard hold(textsLock_);
  lctErrorCodeList_ = list;
}

std::string FeaturesData::getLctManifestUrl() {
  std::lock_guard hold(textsLock_);
  return lctManifestUrl_;
}

void FeaturesData::setLctManifestUrl(const std::string& url) {
  std::lock_guard hold(textsLock_);
  lctManifestUrl_ = url;
}

std::vector<std::string> FeaturesData::getRefProductList() {
  InstallerLog(nelvo::kLogWarn, "FeaturesData", "getRefProductList: not available");
  return {};
}

void FeaturesData::fetchFeatures() {
  InstallerLog(nelvo::kLogWarn, "FeaturesData", "fetchFeatures: not available");
}
