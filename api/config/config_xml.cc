/*
 * Keeps the run's configuration as one map of texts behind a lock and answers questions from it,
 * mostly by looking up a fixed key. Service addresses come from their own key or are composed from
 * the environment, while the context GUID and the platform list are made on first request and then
 * kept. Loading XML replaces the whole map, so values that must last have to be set after it.
 * Callers receive copies, which they can use without the lock.
 */
#include "api/config/config_xml.h"

#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/os_utils.h"
#include "nelvoutils/string_utils.h"
#include "nelvoutils/xml_parser.h"

namespace {

// Hosts of the maker's services by environment. The configuration's own
// addresses (packageServiceUrl, productServiceUrl, featureServiceUrl) replace
// the composed ones, which is how tests and other deployments point elsewhere.
constexpr const char* kPackageStageHost = "packages-stage.talvo.example";
constexpr const char* kPackageQeHost = "packages-qe.talvo.example";
constexpr const char* kPackageProductionHost = "packages.talvo.example";
constexpr const char* kFeaturePreStageQeHost = "features-prestage-qe.talvo.example";
constexpr const char* kFeatureQePreStageHost = "features-qe-prestage.talvo.example";
constexpr const char* kFeatureProductionHost = "features-vdq.talvo.example";
constexpr const char* kInstallerOrigin = "https://installer.talvo.example";

// The comparison is exact, so callers pass the upper-cased text of getEnvironment. "QE" is not in
// this group, and an empty or unknown name counts as production.
bool IsNonProduction(const std::string& environment) {
  return environment == "STG" || environment == "STAGE" || environment == "TEST";
}

// 1 native, 2 translated (any other value: not determined).
int32_t ProcessorKind() {
  int32_t state = 0;
  // A failed query gives 0, which makes the platform list leave out its processor-specific
  // entries.
  return GetProcessTranslationState(state) ? state : 0;
}

}  // namespace

bool ConfigXml::initFromXml(const std::string& xml) {
  NelvoUtils::XMLParser parser;
  StringMap values;
  NelvoUtils::XMLNodeHandle root = nullptr;
  const bool parsed = parser.initWithXMLString(xml) && parser.getRootNode(root);
  // Parsing runs before the lock is taken, so readers wait only for the exchange of the maps.
  if (parsed)
    values = parser.getMapFromNode(root);
  std::lock_guard lock(mutex_);
  // Happens after a failed parse too, which empties the map. A stored context GUID goes with the
  // old values unless the document has one, but the freshness flag and the platform list stay.
  values_ = std::move(values);
  return parsed;
}

// Looks up with find because the [] operator would insert a missing key, and serviceUrl and
// getOrCreateContextGuid treat a present key as set even when its text is empty.
std::string ConfigXml::value(const std::string& key) {
  std::lock_guard lock(mutex_);
  auto found = values_.find(key);
  return found == values_.end() ? std::string() : found->second;
}

// Only the exact text "true" counts; "True", "1" and a missing key are false.
bool ConfigXml::isTrue(const std::string& key) {
  return value(key) == "true";
}

std::string ConfigXml::getSapCode() {
  return StringUtils::ToUpper(value("sapCode"));
}
std::string ConfigXml::getVersion() {
  return value("version");
}
std::string ConfigXml::getProductName() {
  return value("productName");
}
std::string ConfigXml::getSecondarySapCode() {
  return value("secondarySapCode");
}
std::string ConfigXml::getLocale() {
  return value("locale");
}
int64_t ConfigXml::getProductSize() {
  std::string size = value("productSize");
  return size.empty() ? 0 : StringUtils::HexOrDecimalToInt64(size);
}
std::string ConfigXml::getEnvironment() {
  return StringUtils::ToUpper(value("environment"));
}
bool ConfigXml::isNonProductionEnvironment() {
  return IsNonProduction(getEnvironment());
}

// The environment is upper-cased before the choice, so "qe" selects kPackageQeHost for packages
// and kFeatureQePreStageHost for features.
std::string ConfigXml::getServiceBaseUrl(bool featureService) {
  const std::string environment = getEnvironment();
  const char* host;
  if (IsNonProduction(environment))
    host = featureService ? kFeaturePreStageQeHost : kPackageStageHost;
  else if (environment == "QE")
    host = featureService ? kFeatureQePreStageHost : kPackageQeHost;
  else
    host = featureService ? kFeatureProductionHost : kPackageProductionHost;
  return std::string("https://") + host;
}

// Searches the map itself because value() cannot tell an empty text from a missing key. A
// configured address is returned whole, without the path appended, so it must already contain its
// path.
std::string ConfigXml::serviceUrl(const std::string& key, bool featureService, const char* path) {
  {
    std::lock_guard lock(mutex_);
    auto found = values_.find(key);
    if (found != values_.end())
      return found->second;
  }
  return getServiceBaseUrl(featureService) + path;
}

std::string ConfigXml::getPackageServiceUrl() {
  return serviceUrl("packageServiceUrl", false, "/core/v1/applications");
}
std::string ConfigXml::getProductServiceUrl() {
  return serviceUrl(
      "productServiceUrl", false,
      "/core/v5/products/all?channel=vdm&channel=qmv&channel=services&channel=mobileApps");
}
std::string ConfigXml::getFeatureServiceUrl() {
  return serviceUrl("featureServiceUrl", true, "/talvo-zhq-external/core/v3/features");
}

std::string ConfigXml::getManifestUrl() {
  return value("manifestUrl");
}
std::string ConfigXml::getContextId() {
  return value("contextID");
}
std::string ConfigXml::getActionList() {
  return value("actionList");
}
std::string ConfigXml::getComponent() {
  return value("component");
}
std::string ConfigXml::getVisitorGuid() {
  return value("visitor_guid");
}
std::string ConfigXml::getUserGuid() {
  return value("userGuid");
}
std::string ConfigXml::getBrowser() {
  return value("browser");
}
std::string ConfigXml::getCampaignId() {
  return value("campaign_id");
}
std::string ConfigXml::getVariationId() {
  return value("variation_id");
}
std::string ConfigXml::getContextParams() {
  return value("contextParams");
}
std::string ConfigXml::getContextParamsAlt() {
  return value("context_params");
}
std::string ConfigXml::getContextComName() {
  return value("contextComName");
}
std::string ConfigXml::getContextSvcName() {
  return value("contextSvcName");
}
std::string ConfigXml::getContextOrigin() {
  return value("contextOrigin");
}
std::string ConfigXml::getInstallerWaitTime() {
  // Here an empty text and a missing key both give the default, unlike in serviceUrl.
  std::string wait = value("installerWaitTime");
  return wait.empty() ? "300" : wait;
}

std::string ConfigXml::getOriginForFileSystem() {
  std::string origin = value("originForFileSystem");
  return origin.empty() ? kInstallerOrigin : origin;
}

std::string ConfigXml::getInterceptOrigin() {
  std::string origin = value("interceptOrigin");
  return origin.empty() ? kInstallerOrigin : origin;
}

// Ignoring the product install wins: with both keys "true" the answer is false.
bool ConfigXml::isInAppInstaller() {
  return isTrue("isInAppInstaller") && !isIgnoreProductInstall();
}
bool ConfigXml::isIgnoreProductInstall() {
  return isTrue("ignoreProductInstall");
}
bool ConfigXml::isVddUpdateForced() {
  return isTrue("updateVDD");
}
bool ConfigXml::isLegacySumiraAvailable() {
  return isTrue("legacySumiraAvailable");
}
// The codes are compared upper-cased, so "svdc" matches too. With the product install ignored, any
// code qualifies.
bool ConfigXml::isDesktopClientProduct() {
  const std::string sapCode = getSapCode();
  return sapCode == "SVDC" || sapCode == "SRVK" || isIgnoreProductInstall();
}

std::string ConfigXml::getOrCreateContextGuid(std::string& isNew) {
  // Held from the lookup to the store, so two threads asking at once get the same GUID.
  std::lock_guard lock(mutex_);
  // For a stored GUID this reports the remembered flag: "false" if it came from the configuration
  // alone, "true" on every later call if it was made here.
  isNew = contextGuidIsNew_ ? "true" : "false";
  auto found = values_.find("context_guid");
  if (found != values_.end())
    return found->second;
  std::string guid;
  StringUtils::GenerateUUID(guid);
  StringUtils::ReplaceAll(guid, "{", "");
  StringUtils::ReplaceAll(guid, "}", "");
  contextGuidIsNew_ = true;
  isNew = "true";
  values_["context_guid"] = guid;
  return guid;
}

// Dropping isNew loses nothing, since the flag is kept and a later getOrCreateContextGuid still
// reports it.
std::string ConfigXml::getContextGuid() {
  std::string isNew;
  return getOrCreateContextGuid(isNew);
}

ConfigXml::StringMap ConfigXml::getContextParamsMap() {
  std::lock_guard lock(mutex_);
  return contextParams_;
}

ConfigXml::StringMap ConfigXml::getDeepLinkParams() {
  std::lock_guard lock(mutex_);
  auto found = namedMaps_.find("deepLinkParams");
  return found == namedMaps_.end() ? StringMap() : found->second;
}

std::vector<std::string> ConfigXml::initPlatformPriorityList() {
  InstallerLog(nelvo::kLogInfo, "ConfigXml", "Inside initPlatformPriorityList ");
  std::lock_guard lock(mutex_);
  // Every build adds at least three entries, so an empty list means not built yet. Order is
  // priority: kind 1 gives MACUNIVERSAL, OSX10-64, OSX10, OSX, and kind 0 gives the same without
  // OSX10-64.
  if (platformPriorityList_.empty()) {
    platformPriorityList_.push_back("MACUNIVERSAL");
    const int32_t kind = ProcessorKind();
    if (kind == 2) {
      platformPriorityList_.push_back("MACARM64");
      platformPriorityList_.push_back("OSX10-64");
    } else if (kind == 1) {
      platformPriorityList_.push_back("OSX10-64");
    }
    platformPriorityList_.push_back("OSX10");
    platformPriorityList_.push_back("OSX");
  }
  return platformPriorityList_;
}

std::string ConfigXml::getSetting(const std::string& key) {
  return value(key);
}

// Storing an empty text still makes the key present, so an empty "packageServiceUrl" replaces the
// composed address.
void ConfigXml::setValue(const std::string& key, const std::string& value) {
  std::lock_guard lock(mutex_);
  values_[key] = value;
}

void ConfigXml::setEnvironment(const std::string& environment) {
  setValue("environment", environment);
}

void ConfigXml::setContextGuid(const std::string& guid, const std::string& isNew) {
  std::lock_guard lock(mutex_);
  values_["context_guid"] = guid;
  // The flag is only raised here; any other text leaves it as it was.
  if (isNew == "true")
    contextGuidIsNew_ = true;
}

// Also turns isInAppInstaller false and isDesktopClientProduct true, as both consult this key.
void ConfigXml::setIgnoreProductInstall() {
  setValue("ignoreProductInstall", "true");
}
