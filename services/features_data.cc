/*
 * Asks the feature service for its entries as XML and turns the ones it knows into log-collection
 * settings, reference products and a self-update version. fetchFeatures stores the reply in
 * `featureXml` and checkFeatureList walks it, passing the data text of an entry to the parser for
 * its id. evaluateSelfUpdate keeps the best version seen so far in members, so the walk can report
 * one result after its last entry. The getters and setters take `textsLock_` themselves, and it is
 * not recursive, so code that holds it must not call them.
 */
#include "services/features_data.h"

#include <json/json.h>

#include <memory>
#include <vector>

#include "api/application_context.h"
#include "installer_helpers/platform_name.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/http_connector.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/os_utils.h"
#include "nelvoutils/string_utils.h"
#include "nelvoutils/xml_parser.h"

namespace {

constexpr char kClass[] = "FeaturesData";
constexpr int32_t kTimeoutSeconds = 60;

// The error text is dropped; callers log their own message. Success means only well-formed JSON,
// whose root may still be an array, so callers test isObject() before they look up a member by
// name.
bool ParseJson(const std::string& text, Json::Value& root) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  return reader->parse(text.data(), text.data() + text.size(), &root, &errors);
}

// A self-update range such as "[10.13-11.0)": the bounds and whether each is
// inclusive. The bounds are the characters from the second up to the first
// "-" and from after it up to the last; where those meet or cross the bound is
// empty (open). False for a range without "-".
struct Range {
  std::string lower, upper;
  bool lowerInclusive = false, upperInclusive = false;
};
// For "[10.13-11.0)" the dash is at 6 and the last character at 11, so lower is the 5 characters
// from 1, "10.13", and upper the 4 from 7, "11.0"; "[" makes the lower bound inclusive and ")"
// leaves the upper one exclusive.
bool ReadRange(const std::string& text, Range& range) {
  const size_t dash = text.find('-');
  if (dash == std::string::npos)
    return false;
  // The test also keeps the unsigned `dash - 1` from wrapping when the dash is the first
  // character. "[-11.0]" has its dash at 1 and so gets an empty lower bound.
  range.lower = dash > 1 ? text.substr(1, dash - 1) : std::string();
  // A text that holds a dash has at least one character, so this subtraction cannot wrap and
  // front() and back() below are defined.
  const size_t last = text.size() - 1;
  range.upper = last > dash + 1 ? text.substr(dash + 1, last - dash - 1) : std::string();
  range.lowerInclusive = text.front() == '[';
  range.upperInclusive = text.back() == ']';
  return true;
}

}  // namespace

FeaturesData::~FeaturesData() = default;

bool FeaturesData::parseLctErrorCodeList(const std::string& featureData) {
  InstallerLog(nelvo::kLogInfo, kClass, "Inside parseLctErrorCodeList. FeatureData: %s",
               featureData.c_str());
  // Empty or malformed data returns before the setter is reached, so the list from an earlier call
  // stays in use.
  if (featureData.empty()) {
    InstallerLog(nelvo::kLogWarn, kClass,
                 "Inside parseLctErrorCodeList. Ignoring parsing due to empty feature data");
    return false;
  }
  Json::Value root;
  if (!ParseJson(featureData, root)) {
    InstallerLog(nelvo::kLogWarn, kClass, "Inside parseLctErrorCodeList. Parsing failed");
    return false;
  }
  // A member that is no text (or a document that is no object) holds no list.
  std::string list;
  // The order matters: looking up a name in an array is an error in JsonCpp, so isObject() has to
  // come first. A missing member reads as null, which is not a string and leaves `list` empty.
  if (root.isObject() && root["errorCodeList"].isString())
    list = root["errorCodeList"].asString();
  setLctErrorCodeList(list);
  if (list.empty()) {
    InstallerLog(nelvo::kLogWarn, kClass, "Inside parseLctErrorCodeList. errorCodeList not found");
    return false;
  }
  return true;
}

// The flag and the URL are read one after the other, not as one snapshot, so a setter on another
// thread may run in between.
bool FeaturesData::isLctEnabled() {
  return enableLCT.load() && !getLctManifestUrl().empty();
}

bool FeaturesData::isLctErrorCode(const std::string& errorCode) {
  if (!isLctEnabled())
    return false;
  std::vector<std::string> codes;
  // The split works on a copy, so the lock is not held while the items are compared. "P1|K23"
  // gives "P1" and "K23", and neither "P" nor the joined text equals an item.
  StringUtils::Split(codes, getLctErrorCodeList(), "|");
  for (const std::string& code : codes) {
    if (code == errorCode)
      return true;
  }
  return false;
}

std::string FeaturesData::getLctErrorCodeList() {
  // The return value is copied before `hold` unlocks, so a setter on another thread cannot change
  // the text during the copy.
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
  std::lock_guard hold(textsLock_);
  return refProductList_;
}

// True means that the reply was well-formed XML, even if it held no entry that is known here.
// Without an application context the request still goes out, with an empty host and no token or
// proxy credentials.
bool FeaturesData::fetchFeatures() {
  IApplicationContext* context = IApplicationContext::getInstance();
  HTTPRequestInfo request;
  // The whole address as the host: the connector joins host, port and path.
  request.host = context ? context->config.getFeatureServiceUrl() : std::string();
  request.method = "GET";
  request.timeout = kTimeoutSeconds;
  request.headers["x-talvo-app-id"] = "VandryInstaller";
  request.headers["x-talvo-app-version"] = kInstallerVersion;
  request.headers["Accept"] = "application/xml";
  IUserProfile* profile = context ? context->getUserProfile() : nullptr;
  const std::string bearer = profile ? profile->getBearerToken() : std::string();
  // Without a token the header is left out altogether rather than sent empty.
  if (!bearer.empty())
    request.headers["Authorization"] = bearer;

  HTTPConnector connector;
  if (context) {
    connector.setLogger(context->getLogger());
    const IApplicationContext::ProxyCredentials proxy = context->getProxyCredentials();
    connector.setProxyCredentials(proxy.userName, proxy.password);
  }
  std::map<std::string, std::string> headers;
  // Emptied first so that a request that brings no body ends in the warning below instead of
  // applying the previous reply again.
  featureXml.clear();
  // Whatever body came back is parsed: an error page fails as XML.
  connector.SendHTTPRequest(request, headers, featureXml);
  if (featureXml.empty()) {
    InstallerLog(nelvo::kLogWarn, kClass, "Could not get FeaturesData data since it is empty");
    return false;
  }
  return checkFeatureList();
}

bool FeaturesData::checkFeatureList() {
  NelvoUtils::XMLParser parser;
  if (!parser.initWithXMLString(featureXml))
    return false;
  int32_t count = 0;
  NelvoUtils::TLNodeList entries =
      parser.getNodeListForXQuery("//feature-response/feature-entry", &count);
  for (int32_t i = 0; i < count; ++i) {
    NelvoUtils::XMLNodeHandle entry = parser.getNodeAtIndexFromNodeList(entries, i);
    NelvoUtils::XMLParser::StringMap attributes = parser.getAttributeMapFromNode(entry);
    NelvoUtils::XMLParser::StringMap children = parser.getMapFromNode(entry);
    const std::string id = attributes["id"];
    if (id.empty())
      continue;
    // The comparison is exact: any other spelling, or no state at all, counts as disabled.
    const bool enabled = attributes["state"] == "ENABLED";
    const std::string data = children["data"];
    // A substring test, so several update entries with different ids can take part in one walk and
    // compete for the highest version. The other ids must match in full.
    if (id.find("com.talvo.vdd.update") != std::string::npos) {
      // Disabled update entries are passed on too, because evaluateSelfUpdate logs them before it
      // ignores them.
      evaluateSelfUpdate(id, enabled, data);
    } else if (id == "com.talvo.vdq.additional.reference.products") {
      parseReferenceProductList(data);
    } else if (id == "com.talvo.vdq.fg.feature.enableLct" && enabled) {
      // Set before the data is parsed and whatever the parser returns, so an enabled entry with
      // unusable data still switches collection on. A disabled entry takes no branch here and
      // leaves the flag as it was.
      enableLCT = true;
      parseLctErrorCodeList(data);
    } else if (id == "com.talvo.vdq.fg.feature.lctPrecheckDisable" && enabled) {
      precheckLctConsent = false;
    }
  }
  // Placed after the loop so that the gateway gets the final version once, not every candidate
  // that was the highest for a while.
  if (!highestCompatibleSelfUpdateVersion.empty()) {
    InstallerLog(nelvo::kLogInfo, kClass,
                 "Inside checkFeatureList | SelfUpdateVersion found for user: %s for feature:%s",
                 highestCompatibleSelfUpdateVersion.c_str(), selfUpdateFeatureId.c_str());
    IApplicationContext* context = IApplicationContext::getInstance();
    if (IMessageGateway* gateway = context ? context->getMessageGateway() : nullptr)
      gateway->setTvdVersion(highestCompatibleSelfUpdateVersion);
  }
  return true;
}

// Each check that fails returns without touching the members, so a disabled, malformed or
// unsuitable entry cannot displace a version that an earlier entry supplied.
void FeaturesData::evaluateSelfUpdate(const std::string& id, bool enabled,
                                      const std::string& data) {
  const std::string platformKey = getPlatformName();
  OSVersion os;
  GetCurrentOSVersion(os);
  std::string current;
  GetOSVersionStringFromOSVersion(os, current);
  InstallerLog(nelvo::kLogInfo, kClass, "Platform:%s CurrentOSVersion: %s", platformKey.c_str(),
               current.c_str());
  if (!enabled) {
    InstallerLog(nelvo::kLogInfo, kClass, "Update feature flag is disabled: %s", id.c_str());
    return;
  }
  Json::Value root;
  if (!ParseJson(data, root)) {
    InstallerLog(nelvo::kLogWarn, kClass,
                 "Inside checkFeatureList | Unable to parse featureJsonStr");
    return;
  }
  // Members of another type than expected (and data that is no object) count
  // as missing.
  const Json::Value none;
  // A reference into `root` or to `none`, both of which live until the method ends. Without the
  // isObject() test an array as data would be an error here.
  const Json::Value& versionNode = root.isObject() ? root["version"] : none;
  const std::string version = versionNode.isString() ? versionNode.asString() : std::string();
  if (version.empty()) {
    InstallerLog(nelvo::kLogWarn, kClass,
                 "Inside checkFeatureList | version is missing from featureValue");
    return;
  }
  // Needs no isObject() test of its own: a non-empty version can only have come from an object.
  const Json::Value& rules = root["rules"];
  if (!rules.isObject()) {
    InstallerLog(nelvo::kLogWarn, kClass,
                 "Inside checkFeatureList | RulesNode is missing from featureValue");
    return;
  }
  // `rules` is const, so a platform without a rule yields a null value instead of a new member,
  // and the empty text that follows ends the evaluation.
  const Json::Value& rule = rules[platformKey];
  const std::string rangeText = rule.isString() ? rule.asString() : std::string();
  if (rangeText.empty()) {
    InstallerLog(nelvo::kLogTrace, kClass,
                 "Inside checkFeatureList | No rule is defined for current platform:(%s)",
                 platformKey.c_str());
    return;
  }
  Range range;
  if (!ReadRange(rangeText, range)) {
    InstallerLog(nelvo::kLogWarn, kClass,
                 "Inside checkFeatureList | Malformed rule (%s) for current platform:(%s)",
                 rangeText.c_str(), platformKey.c_str());
    return;
  }
  InstallerLog(nelvo::kLogTrace, kClass,
               "Inside checkFeatureList | LowerBound:(%s) UpperBound:(%s) "
               "lowerBoundInclusive:(%d) upperBoundInclusive:(%d)",
               range.lower.c_str(), range.upper.c_str(), range.lowerInclusive ? 1 : 0,
               range.upperInclusive ? 1 : 0);
  // -1 means that the running system lies strictly inside the bound, and an empty bound is given
  // that result directly. On 10.15, "[10.13-11.0)" gives -1 and -1 and is admitted. On 11.0 the
  // upper result is 0, which ")" rejects and "]" would accept.
  const int lowerResult = range.lower.empty() ? -1 : CompareVersionStrings(range.lower, current);
  // The arguments are swapped against the line above so that -1 means "inside" for the upper bound
  // as well.
  const int upperResult = range.upper.empty() ? -1 : CompareVersionStrings(current, range.upper);
  InstallerLog(nelvo::kLogTrace, kClass,
               "Inside checkFeatureList | LowerBoundResult:(%d) UpperBoundResult:(%d)", lowerResult,
               upperResult);
  const bool compatible = (lowerResult == -1 || (range.lowerInclusive && lowerResult == 0)) &&
                          (upperResult == -1 || (range.upperInclusive && upperResult == 0));
  if (!compatible)
    return;
  InstallerLog(nelvo::kLogTrace, kClass,
               "Inside checkFeatureList | Feature compatible with SUVersion:(%s)", version.c_str());
  // Only a strictly higher version replaces the stored one. With entries for 5.1, 5.3 and 5.3
  // again, the second supplies both version and id, and the third changes nothing.
  if (highestCompatibleSelfUpdateVersion.empty() ||
      CompareVersionStrings(version, highestCompatibleSelfUpdateVersion) == 1) {
    InstallerLog(nelvo::kLogTrace, kClass,
                 "Inside checkFeatureList | Updating highestCompatibleSelfUpdateVersion with:(%s)",
                 version.c_str());
    highestCompatibleSelfUpdateVersion = version;
    // Changed together with the version, so that the id always names the entry the version came
    // from.
    selfUpdateFeatureId = id;
  }
}

// Names are appended without a check for duplicates, so applying the same data twice lists them
// twice. True means that the data could be parsed, even if no product was added.
bool FeaturesData::parseReferenceProductList(const std::string& featureData) {
  InstallerLog(nelvo::kLogInfo, kClass, "Inside parseReferenceProductList. FeatureData: %s",
               featureData.c_str());
  if (featureData.empty()) {
    InstallerLog(nelvo::kLogWarn, kClass,
                 "Inside parseReferenceProductList. Ignoring parsing due to empty feature data");
    return false;
  }
  NelvoUtils::XMLParser parser;
  if (!parser.initWithXMLString(featureData)) {
    InstallerLog(nelvo::kLogWarn, kClass,
                 "Inside parseReferenceProductList. Ignoring parsing due to invalid feature data");
    return false;
  }
  IApplicationContext* context = IApplicationContext::getInstance();
  // Without a context both codes are empty. As empty pieces are dropped below, only "*" can match
  // then; an empty secondary code likewise matches nothing.
  const std::string productCode = context ? context->config.getSapCode() : std::string();
  const std::string secondaryCode = context ? context->config.getSecondarySapCode() : std::string();
  int32_t count = 0;
  NelvoUtils::TLNodeList products =
      parser.getNodeListForXQuery("//refProductList/refProduct", &count);
  for (int32_t i = 0; i < count; ++i) {
    NelvoUtils::XMLParser::StringMap children =
        parser.getMapFromNode(parser.getNodeAtIndexFromNodeList(products, i));
    const std::string name = children["name"];
    const std::string parentList = children["parentProductList"];
    // An incomplete product is skipped on its own; the ones after it are still read.
    if (name.empty() || parentList.empty()) {
      InstallerLog(nelvo::kLogWarn, kClass,
                   "Inside parseReferenceProductList. Invalid reference product");
      continue;
    }
    // Empty pieces name no product.
    std::vector<std::string> pieces, parents;
    StringUtils::Split(pieces, parentList, "{|}");
    for (std::string& piece : pieces) {
      if (!piece.empty())
        parents.push_back(std::move(piece));
    }
    if (parents.empty()) {
      InstallerLog(nelvo::kLogWarn, kClass,
                   "Inside parseReferenceProductList. Ignoring %s reference product as "
                   "parentProductList data is missing",
                   name.c_str());
      continue;
    }
    for (const std::string& parent : parents) {
      if (parent == "*" || parent == productCode || parent == secondaryCode) {
        InstallerLog(nelvo::kLogInfo, kClass,
                     "Inside parseReferenceProductList. Adding %s to the refProductList",
                     name.c_str());
        // Locked for each name rather than for the whole loop, so a reader on another thread may
        // see the list while it is still growing.
        std::lock_guard hold(textsLock_);
        refProductList_.push_back(name);
        // One match is enough: a product whose parents hold both "*" and the product code is added
        // once.
        break;
      }
    }
  }
  InstallerLog(nelvo::kLogInfo, kClass,
               "Inside parseReferenceProductList. %d reference product(s) added for %s",
               static_cast<int>(getRefProductList().size()), productCode.c_str());
  return true;
}
