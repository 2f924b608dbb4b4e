#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Json {
class Value;
}

// What the product information file depends on beyond the configuration.
struct ProductXmlFacts {
  // The product information was put on the desktop service's command line in
  // this run already.
  bool productInfoPassed = false;
  int32_t workflowState = 0;  // the workflow's current state id
  bool translationModeEnabled = false;
  std::vector<std::string> referenceProducts;  // in the feature client's order
  bool isUpdate = false;                       // the desktop client was found installed at start
};

// The installer's configuration for the whole run: the bundle's config.xml, the
// product data embedded in the disk image, Yx4Config.xml and a few values set
// while running, later sources overwriting earlier ones key by key. Keys are
// case-sensitive; a key never set reads as empty. Service addresses are composed
// from the environment unless their key is present (even with an empty value);
// the built-in hosts (*.talvo.example) are placeholders a deployment replaces
// through those keys.
// Every operation takes the instance's lock, so threads may read while a
// running setter changes it.
class ConfigXml {
 public:
  using StringMap = std::map<std::string, std::string>;

  ConfigXml() = default;
  ConfigXml(const ConfigXml&) = delete;
  ConfigXml& operator=(const ConfigXml&) = delete;

  // Replaces the values with the child elements of the document's root: the
  // element name as key, its whole text as value, the first of a repeated name
  // kept. A document that does not parse leaves no values and answers false.
  bool initFromXml(const std::string& xml);

  // Takes the product data embedded in the disk image (base64 decoded before):
  // `sapcode`, `version`, `environment` and `packageServiceUrl` (strings,
  // numbers and booleans as text; an empty text keeps the earlier value),
  // `contextParams` (kept as one line of JSON text, percent-decoded; its string
  // and whole-number members also as values and context parameters, its object
  // members as named maps), the static feature values (prefix
  // "com.talvo.vdq.fg.static.") and the product size of the first platform of
  // the priority list that has one. A member of the wrong shape reads as
  // absent, whole numbers are written in full, and text nested beyond the
  // reader's limit is not JSON. False (nothing changed) when the text is not
  // JSON.
  bool initFromEmbeddedJson(const std::string& json);

  std::string getSapCode();  // upper-cased
  std::string getVersion();
  std::string getProductName();
  std::string getSecondarySapCode();
  std::string getLocale();
  int64_t getProductSize();      // hexadecimal after "0x", else decimal; 0 when empty
  std::string getEnvironment();  // upper-cased
  bool isNonProductionEnvironment();
  std::string getPackageServiceUrl();
  std::string getProductServiceUrl();
  std::string getFeatureServiceUrl();
  std::string getManifestUrl();
  std::string getContextId();
  std::string getActionList();
  std::string getComponent();
  std::string getVisitorGuid();
  std::string getUserGuid();
  std::string getBrowser();
  std::string getCampaignId();
  std::string getVariationId();
  std::string getContextParams();  // the embedded contextParams object as one line of JSON
  std::string getContextParamsAlt();
  std::string getContextComName();
  std::string getContextSvcName();
  std::string getContextOrigin();
  std::string getInstallerWaitTime();  // seconds as text, "300" when empty
  // The installer's web origin, which the local page's requests carry:
  // "originForFileSystem", else the maker's installer site.
  std::string getOriginForFileSystem();
  // Where a finished sign-in page sends its result, as "https://" and the
  // host (and a port when not 443), without a trailing slash: "interceptOrigin",
  // else the maker's installer site. The sign-in library is told the same
  // address as its redirect address.
  std::string getInterceptOrigin();
  bool isInAppInstaller();
  bool isIgnoreProductInstall();
  bool isVddUpdateForced();
  bool isLegacySumiraAvailable();
  bool isDesktopClientProduct();

  // Writes the product information file for the desktop service and client
  // at `path` (core/product_info_file.h): a new file of the console user, mode
  // 0644, moved into place in a folder nobody else may write. False when the
  // folder is not private, something that is not ours stands at the path, or
  // writing failed.
  bool createProductXml(const std::string& path, bool addActionList, bool addSapCode,
                        const ProductXmlFacts& facts);
  // The document createProductXml writes.
  std::string productXmlText(bool addActionList, bool addSapCode, const ProductXmlFacts& facts);

  // The context GUID, made (upper-case, without braces) and stored when missing.
  // `isNew` becomes "true" when this process made it or was told it is fresh.
  std::string getOrCreateContextGuid(std::string& isNew);
  std::string getContextGuid();

  StringMap getContextParamsMap();
  StringMap getDeepLinkParams();

  // The platforms whose entries readers look for, most specific first: built on
  // the first call from whether the process runs translated, then kept:
  // "MACUNIVERSAL", then "MACARM64" and "OSX10-64" translated or "OSX10-64"
  // native, then "OSX10", "OSX".
  std::vector<std::string> initPlatformPriorityList();

  // "https://" and the host of the package and product services (false) or of
  // the feature service (true) for the configured environment.
  std::string getServiceBaseUrl(bool featureService);

  // A deployment setting by its key (the analytics services' hosts, for
  // example); empty when not set.
  std::string getSetting(const std::string& key);
  void setValue(const std::string& key, const std::string& value);
  void setEnvironment(const std::string& environment);
  // A fresh GUID (isNew exactly "true") also sets the freshness flag.
  void setContextGuid(const std::string& guid, const std::string& isNew);
  void setIgnoreProductInstall();

  // The steps of initFromEmbeddedJson, each given the parsed document.
  void setValueFromJson(const Json::Value& root, const std::string& key, const char* member);
  void readContextParams(const Json::Value& root);
  void readValuesFromFGFeaturesList(const Json::Value& root);
  void readProductSize(const Json::Value& root);

 private:
  std::string value(const std::string& key);
  bool isTrue(const std::string& key);
  // A present key wins over the composed address.
  std::string serviceUrl(const std::string& key, bool featureService, const char* path);

  std::recursive_mutex mutex_;
  StringMap values_;
  StringMap contextParams_;
  std::map<std::string, StringMap> namedMaps_;
  std::vector<std::string> platformPriorityList_;
  bool contextGuidIsNew_ = false;
};
