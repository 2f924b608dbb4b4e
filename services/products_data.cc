/*
 * Fetches a product catalogue as XML and answers questions about its versions, platforms and
 * custom entries. A fetch runs on the caller's thread or on one worker thread; either way the
 * parsed document is stored under `mutex_` and the outcome goes into `fetchState`. The public
 * getters take `mutex_` and pass the work to the ...Locked helpers, which expect it to be held and
 * call each other freely. Some getters first wait for a running worker, others answer from
 * whatever is loaded at that moment. The sorted version list and the latest version are kept once
 * found.
 */
#include "services/products_data.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "api/application_context.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/http_connector.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/os_utils.h"
#include "nelvoutils/string_utils.h"

namespace {

constexpr char kClass[] = "ProductsData";
// Stands for "no applicable version found yet" in latestLocked, which searches again as long as
// the latest version equals it.
constexpr char kNoVersion[] = "0.0";
constexpr int32_t kRequestSeconds = 60;

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char holding a non-ASCII byte can have.
std::string Upper(std::string text) {
  for (char& c : text)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// A failed query counts as state 0 and so takes the default platform list in getProductsDataUrl.
int32_t TranslationState() {
  int32_t state = 0;
  return GetProcessTranslationState(state) ? state : 0;
}

bool RunsTranslated() {
  return TranslationState() == 2;
}

}  // namespace

// Taking `startMutex_` first lets a start in progress finish. The join is needed on top of the
// wait: the worker clears `fetching_` shortly before it returns and still touches `fetchEnded_`
// afterwards.
ProductsData::~ProductsData() {
  std::lock_guard start(startMutex_);
  waitForFetch();
  if (fetchThread_.getHandle() != pthread_t{})
    fetchThread_.join();
}

// Returns at once when no worker is running; a fetch on a caller's own thread does not set
// `fetching_` and is not waited for. Must not be called with `mutex_` held: the worker needs that
// lock before it can clear `fetching_`, so both would wait forever.
void ProductsData::waitForFetch() {
  std::unique_lock lock(fetchMutex_);
  fetchEnded_.wait(lock, [this] { return !fetching_; });
}

// Everything is appended with '&', so the configured address has to bring its own '?' and first
// parameter. In state 1, for example, it gains platform=osx10-64,osx10 and then the fixed
// parameters; sapCode is added last, and only if one was given.
std::string ProductsData::getProductsDataUrl() {
  IApplicationContext* context = IApplicationContext::getInstance();
  std::string url = context ? context->config.getProductServiceUrl() : std::string();
  switch (TranslationState()) {
    case 2:
      url += "&platform=macarm64,macuniversal,osx10-64,osx10&filterTranslatedApps=true";
      break;
    case 1:
      url += "&platform=osx10-64,osx10";
      break;
    default:
      url += "&platform=osx10";
      break;
  }
  url += "&_type=xml&productType=Desktop&payload=true";
  std::lock_guard lock(mutex_);
  if (!sapCode_.empty())
    url += "&sapCode=" + sapCode_;
  return url;
}

// The result depends on the mode: without a thread it tells whether the catalogue was loaded, with
// one merely that the worker started or that nothing was left to do. An empty code keeps the
// earlier one, and once a catalogue is loaded a new code is ignored.
bool ProductsData::fetchProductsData(const std::string& code, bool inThread) {
  {
    // The lock ends with this block because building the address and storing the document take
    // `mutex_` again.
    std::lock_guard lock(mutex_);
    if (loaded())
      return true;
    if (!code.empty())
      sapCode_ = code;
  }
  if (!inThread)
    return fetchNow();

  // Held to the end, so two callers cannot both join the old worker and start a new one.
  std::lock_guard start(startMutex_);
  waitForFetch();
  if (fetchThread_.getHandle() != pthread_t{})
    fetchThread_.join();
  {
    // The fetch that just ended may have loaded it.
    std::lock_guard lock(mutex_);
    if (loaded())
      return true;
  }
  {
    std::lock_guard lock(fetchMutex_);
    // Set before the thread exists: a getter called right after the start then really waits, and
    // the worker's own reset cannot be overwritten by a late true.
    fetching_ = true;
  }
  if (fetchThread_.create(&ProductsData::fetchThreadProc, this))
    return true;
  {
    std::lock_guard lock(fetchMutex_);
    // No worker will reset the flag in this case; left true, it would block waitForFetch and the
    // destructor forever.
    fetching_ = false;
  }
  fetchEnded_.notify_all();
  InstallerLog(nelvo::kLogWarn, kClass, "failed to create a new thread for getting products data.");
  return false;
}

void ProductsData::fetchThreadProc(void* self) {
  auto* products = static_cast<ProductsData*>(self);
  // The result is dropped here. Waiters learn merely that the fetch has ended and find its outcome
  // in `fetchState` and the document.
  products->fetchNow();
  {
    std::lock_guard lock(products->fetchMutex_);
    products->fetching_ = false;
  }
  products->fetchEnded_.notify_all();
}

// The download and the parsing run without `mutex_`, so getters are not held up by the network.
// `fetchState` ends as 0 for a stored catalogue and 1 for an empty or unreadable body.
bool ProductsData::fetchNow() {
  InstallerLog(nelvo::kLogInfo, kClass, "Getting Products Data");
  IApplicationContext* context = IApplicationContext::getInstance();
  HTTPConnector connector;
  if (context) {
    connector.setLogger(context->getLogger());
    const IApplicationContext::ProxyCredentials proxy = context->getProxyCredentials();
    connector.setProxyCredentials(proxy.userName, proxy.password);
  }
  HTTPRequestInfo request;
  // The whole address as the host: the connector joins host, port and path.
  request.host = getProductsDataUrl();
  request.method = "GET";
  request.timeout = kRequestSeconds;
  request.headers["x-talvo-app-id"] = "VandryInstaller";
  request.headers["Accept"] = "application/xml";
  std::map<std::string, std::string> headers;
  std::string body;
  // Only the body counts: a reply that is a catalogue is one, whatever its
  // status.
  connector.SendHTTPRequest(request, headers, body);
  if (body.empty()) {
    InstallerLog(nelvo::kLogWarn, kClass, "Could not get ProductSpecific data since it is empty");
    fetchState.store(1);
    return false;
  }
  // Parsed into a local object first, so a body that cannot be parsed leaves `document_` as it was
  // and no getter meets a half-built one.
  auto document = std::make_unique<NelvoUtils::XMLParser>();
  if (context)
    document->setLogger(context->getLogger());
  if (!document->initWithXMLString(body)) {
    InstallerLog(nelvo::kLogWarn, kClass, "failed in to init products data with XML Parser");
    fetchState.store(1);
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    document_ = std::move(document);
  }
  // Set after the document is stored, so whoever reads 0 also finds the catalogue.
  fetchState.store(0);
  return true;
}

// False means that a catalogue was loaded and lists no version. A failed fetch (1), or none so far
// (still -1 after the wait), gives true, so true does not promise that there are versions.
bool ProductsData::hasProductVersions() {
  if (fetchState.load() == -1)
    waitForFetch();
  if (fetchState.load() != 0)
    return true;
  std::lock_guard lock(mutex_);
  return !versionsLocked().empty();
}

// A list already kept is returned without waiting. Otherwise the first lock is released before the
// wait, since the worker needs it to store the catalogue.
std::vector<std::string> ProductsData::getProductVersions() {
  {
    std::lock_guard lock(mutex_);
    if (!productVersions_.empty())
      return productVersions_;
  }
  waitForFetch();
  std::lock_guard lock(mutex_);
  return versionsLocked();
}

// Does not wait for a running fetch; without a catalogue the search has no versions and the kept
// value comes back unchanged.
std::string ProductsData::getLatestVersion() {
  std::lock_guard lock(mutex_);
  return latestLocked();
}

bool ProductsData::isVersionApplicable(const std::string& version) {
  std::lock_guard lock(mutex_);
  return applicableLocked(version);
}

// Without a catalogue the entries read as empty, so the answer is false.
bool ProductsData::isVersionDisabled(const std::string& version) {
  std::lock_guard lock(mutex_);
  return disabledLocked(version);
}

// Without a catalogue the answer is true: a build counts as missing only when a loaded catalogue
// lacks it.
bool ProductsData::hasFrenchBuild(const std::string& version) {
  std::lock_guard lock(mutex_);
  return frenchBuildLocked(version);
}

bool ProductsData::getApplicablePlatformNode(const std::string& version,
                                             NelvoUtils::XMLNodeHandle& node) {
  waitForFetch();
  std::lock_guard lock(mutex_);
  node = platformNodeLocked(version);
  return node != nullptr;
}

int32_t ProductsData::isPlatformsKeyNodeListType(const std::string& key,
                                                 NelvoUtils::TLNodeList& list,
                                                 const std::string& version) {
  waitForFetch();
  std::lock_guard lock(mutex_);
  return nodeListLocked(key, list, version);
}

std::string ProductsData::getValueForKeyFromPlatformNode(const std::string& key,
                                                         NelvoUtils::XMLNodeHandle node) {
  std::lock_guard lock(mutex_);
  return valueInNodeLocked(key, node);
}

std::string ProductsData::getPlatformCustomEntry(const std::string& key,
                                                 const std::string& version) {
  waitForFetch();
  std::lock_guard lock(mutex_);
  return platformEntryLocked(key, version);
}

std::string ProductsData::getCustomEntryValue(const std::string& key, const std::string& version,
                                              bool platform) {
  std::lock_guard lock(mutex_);
  return customEntryLocked(key, version, platform);
}

std::string ProductsData::getCompatibilityCheckScript(const std::string& version) {
  waitForFetch();
  std::lock_guard lock(mutex_);
  return customEntryLocked("compatibilityCheckScript", version, false);
}

std::string ProductsData::getSystemRequirementURL() {
  waitForFetch();
  std::lock_guard lock(mutex_);
  const std::string latest = latestLocked();
  return customEntryLocked("systemRequirementURL", latest, false);
}

// Appends at most one range and does not clear the caller's list. False covers a missing
// catalogue, no matching platform and an empty range alike; an empty version means the latest.
bool ProductsData::getOSRangeList(const std::string& version, std::vector<std::string>& ranges) {
  std::lock_guard lock(mutex_);
  if (!loaded())
    return false;
  NelvoUtils::XMLNodeHandle node = platformNodeLocked(version);
  if (node == nullptr)
    return false;
  const std::string range =
      valueInNodeLocked("/platform/systemCompatibility/operatingSystem/range", node);
  if (range.empty())
    return false;
  ranges.push_back(range);
  return true;
}

// Takes the first bundleId in document order among the latest version's platforms, without regard
// to the platform priorities. On failure the caller's string stays untouched.
bool ProductsData::getBundleId(std::string& bundleId) {
  std::lock_guard lock(mutex_);
  const std::string latest = latestLocked();
  if (!loaded())
    return false;
  std::vector<std::string> values;
  if (!document_->stringValueListForXQuery(
          productQuery(latest) + "/platforms/platform/languageSet/@bundleId", values) ||
      values.empty())
    return false;
  bundleId = values.front();
  return true;
}

// Outside translation state 2 the catalogue is not consulted. The entry has to be exactly "true";
// unlike isVersionDisabled, the comparison respects case.
bool ProductsData::isTranslationModeEnabled() {
  if (!RunsTranslated())
    return false;
  std::lock_guard lock(mutex_);
  const std::string latest = latestLocked();
  return platformEntryLocked("translationModeEnabled", latest) == "true";
}

// Matches the version attribute as text, so 2.1 does not find a product listed as 2.1.0. The
// literal helper does the quoting, so callers pass the bare version.
std::string ProductsData::productQuery(const std::string& version) const {
  return "/channels/channel/products/product[@version=" + NelvoUtils::XPathLiteral(version) + "]";
}

// Keeps the list once it has entries; an empty result is not kept and is queried again on the next
// call. The reference points into the member, so it has to be copied before `mutex_` is released.
const std::vector<std::string>& ProductsData::versionsLocked() {
  if (!productVersions_.empty() || !loaded())
    return productVersions_;
  std::vector<std::string> versions;
  document_->stringValueListForXQuery("/channels/channel/products/product/@version", versions);
  InstallerLog(nelvo::kLogDebug, kClass, "Product Versions Count is: %d",
               static_cast<int>(versions.size()));
  std::sort(versions.begin(), versions.end(), [](const std::string& a, const std::string& b) {
    // Puts the newer version first. Equal versions compare as false both ways, which std::sort
    // requires of its ordering.
    return CompareVersionStrings(a, b) == 1;
  });
  productVersions_ = std::move(versions);
  return productVersions_;
}

const std::string& ProductsData::latestLocked() {
  if (latestVersion_ != kNoVersion)
    return latestVersion_;
  const std::vector<std::string> versions = versionsLocked();
  for (const std::string& version : versions) {
    // With 3.0, 2.5 and 2.0 listed and 3.0 disabled, 3.0 is passed over, 2.5 is taken, and 2.0
    // fails the comparison without the costlier applicability check. The version is handed on
    // explicitly because the helpers replace an empty one by calling latestLocked again.
    if (CompareVersionStrings(latestVersion_, version) == -1 && applicableLocked(version))
      latestVersion_ = version;
  }
  InstallerLog(nelvo::kLogDebug, kClass, "Latest version for the product is %s",
               latestVersion_.c_str());
  return latestVersion_;
}

// A version needs to be enabled, to have a French build if the locale is fr_FR, and to offer a
// platform from the priority list. Without an application context that list is empty, so no
// version is applicable.
bool ProductsData::applicableLocked(const std::string& version) {
  if (disabledLocked(version))
    return false;
  IApplicationContext* context = IApplicationContext::getInstance();
  if (context && context->locale == "fr_FR" && !frenchBuildLocked(version))
    return false;
  return platformNodeLocked(version) != nullptr;
}

// The product's own entry is read first, then that of its applicable platform; either one disables
// the version. Upper-casing lets "true" and "True" count too, and a missing entry reads as empty,
// which means enabled.
bool ProductsData::disabledLocked(const std::string& version) {
  if (Upper(customEntryLocked("isVersionDisabled", version, false)) == "TRUE")
    return true;
  if (Upper(platformEntryLocked("isVersionDisabled", version)) == "TRUE") {
    InstallerLog(nelvo::kLogDebug, kClass, "Product Version %s Disabled. So skipping this version.",
                 version.c_str());
    return true;
  }
  return false;
}

bool ProductsData::frenchBuildLocked(const std::string& version) {
  if (!loaded())
    return true;
  // One matching locale on any platform of the version is enough, and the locale named 'mul'
  // counts as well as fr_FR.
  if (document_->getNodeForXQuery(
          productQuery(version) +
          "/platforms/platform/languageSet/locales/locale[@name='fr_FR' or @name='mul']") ==
      nullptr) {
    InstallerLog(nelvo::kLogDebug, kClass,
                 "French build unavailable for product Version %s : . So skipping this version",
                 version.c_str());
    return false;
  }
  return true;
}

// Picks the version's platform by the configured priorities; an empty version means the latest.
// Returns null without a catalogue, without a context or when no id matches.
NelvoUtils::XMLNodeHandle ProductsData::platformNodeLocked(const std::string& version) {
  const std::string wanted = version.empty() ? latestLocked() : version;
  NelvoUtils::TLNodeList list = nullptr;
  const int32_t count = nodeListLocked("/platform", list, wanted);
  IApplicationContext* context = IApplicationContext::getInstance();
  const std::vector<std::string> priorities =
      context ? context->config.initPlatformPriorityList() : std::vector<std::string>();
  // The priorities form the outer loop, so their order decides and not the catalogue's: with
  // OSX10-64 before OSX10, a catalogue listing osx10 first still yields osx10-64. Just the id is
  // upper-cased, so the entries must already be in upper case.
  for (const std::string& entry : priorities) {
    for (int32_t i = 0; i < count; ++i) {
      NelvoUtils::XMLNodeHandle node = document_->getNodeAtIndexFromNodeList(list, i);
      const NelvoUtils::XMLParser::StringMap attributes = document_->getAttributeMapFromNode(node);
      const auto id = attributes.find("id");
      if (Upper(id == attributes.end() ? std::string() : id->second) == entry)
        return node;
    }
  }
  InstallerLog(nelvo::kLogWarn, kClass,
               "Inside getApplicablePlatformNode, no Supported platformID present for version %s",
               wanted.c_str());
  return nullptr;
}

// A null list comes with a count of 0, so a caller that loops up to the count does not touch a
// null list.
int32_t ProductsData::nodeListLocked(const std::string& key, NelvoUtils::TLNodeList& list,
                                     const std::string& version) {
  list = nullptr;
  if (!loaded()) {
    InstallerLog(nelvo::kLogError, kClass,
                 "Inside isPlatformsKeyNodeListType, productDataXMLParser init failed ");
    return 0;
  }
  const std::string wanted = version.empty() ? latestLocked() : version;
  int32_t count = 0;
  // The key is appended as it is and therefore needs its leading slash: "/platform" selects the
  // platform elements below the version's platforms element.
  list = document_->getNodeListForXQuery(productQuery(wanted) + "/platforms" + key, &count);
  return list ? count : 0;
}

// Writes the node out as XML and parses it as a document of its own, so keys start at "/platform"
// and cannot reach other platforms. This is repeated on every call. The first match is returned;
// errors and a missing value both give an empty string.
std::string ProductsData::valueInNodeLocked(const std::string& key,
                                            NelvoUtils::XMLNodeHandle node) {
  if (key.empty()) {
    InstallerLog(nelvo::kLogError, kClass, "Inside getValueForKeyFromPlatformNode, key is empty");
    return "";
  }
  std::string xml;
  if (!loaded() || !document_->getNodeXMLStringOfNode(node, xml)) {
    InstallerLog(nelvo::kLogError, kClass,
                 "Inside getValueForKeyFromPlatformNode, Error in getting XML string of "
                 "platformNode");
    return "";
  }
  NelvoUtils::XMLParser platform;
  if (!platform.initWithXMLString(xml)) {
    InstallerLog(
        nelvo::kLogError, kClass,
        "Inside getValueForKeyFromPlatformNode, Invalid/corrupt platformNodeXMLString : %s",
        xml.c_str());
    return "";
  }
  std::vector<std::string> values;
  if (!platform.stringValueListForXQuery(key, values) || values.empty())
    return "";
  InstallerLog(nelvo::kLogInfo, kClass,
               "Inside getValueForKeyFromPlatformNode, Value For key %s is: %s", key.c_str(),
               values.front().c_str());
  return values.front();
}

// Reads from the one platform that the priorities select, so an entry present on another platform
// alone is not found.
std::string ProductsData::platformEntryLocked(const std::string& key, const std::string& version) {
  NelvoUtils::XMLNodeHandle node = platformNodeLocked(version);
  if (node == nullptr)
    return "";
  return valueInNodeLocked(
      "/platform/custom-data/custom-entry[@key=" + NelvoUtils::XPathLiteral(key) + "]/value", node);
}

std::string ProductsData::customEntryLocked(const std::string& key, const std::string& version,
                                            bool platform) {
  if (!loaded())
    return "";
  // Settled before the branch, so both kinds of lookup refer to the same version.
  const std::string wanted = version.empty() ? latestLocked() : version;
  if (platform)
    return platformEntryLocked(key, wanted);
  std::vector<std::string> values;
  // The query's result needs no check: if nothing was found the list stays empty and the value
  // becomes an empty string.
  document_->stringValueListForXQuery(productQuery(wanted) + "/custom-data/custom-entry[@key=" +
                                          NelvoUtils::XPathLiteral(key) + "]/value",
                                      values);
  const std::string value = values.empty() ? std::string() : values.front();
  InstallerLog(nelvo::kLogDebug, kClass, "Custom Entry Value For key %s is: %s", key.c_str(),
               value.c_str());
  return value;
}
