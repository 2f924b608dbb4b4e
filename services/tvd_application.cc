/*
 * Reads the applications document fetched from the server and keeps what the installation needs
 * from it: the total package size, the bootstrapper's version and manifest URL, and the main
 * application's XML, version and platform. Every application node is turned into a document of its
 * own, its package sizes are added to the total, and its name then decides which reader gets it.
 * The values are stored as they are found, so a parse that fails later can leave some of them set;
 * the result code tells whether they count. A second entry point reads just the version and
 * platform from a document that holds a single application.
 */
#include "services/tvd_application.h"

#include "api/application_context.h"
#include "installer_helpers/platform_name.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/string_utils.h"
#include "nelvoutils/xml_parser.h"

using NelvoUtils::TLNodeList;
using NelvoUtils::XMLNodeHandle;
using NelvoUtils::XMLParser;

namespace {

constexpr char kClass[] = "TvdApplication";
// Starts at `/application`, so it matches only in a node that was parsed on its own; in the full
// document the root is `/applications`.
constexpr char kFirstPackage[] = "/application/packageSets/packageSet/packages/package";

void LogError(const char* message) {
  InstallerLog(nelvo::kLogError, kClass, "%s", message);
}

// The node's own XML text parsed as a document of its own, so that the
// queries on it start at the node. False, with the matching message, when
// either step fails.
bool ParseNodeOnItsOwn(XMLParser& from, XMLNodeHandle node, XMLParser& into,
                       const char* textFailure) {
  // The copy goes through text, so `into` shares no nodes with `from`: changing one leaves the
  // other as it was, and handles from one do not belong to the other.
  std::string xml;
  if (!from.getNodeXMLStringOfNode(node, xml)) {
    LogError(textFailure);
    return false;
  }
  if (!into.initWithXMLString(xml)) {
    LogError("Inside parseApplicationInfoXML, Invalid/corrupt application xml");
    return false;
  }
  return true;
}

// Manifest URLs that are paths on the download network get its secure base.
std::string Absolute(const std::string& secureBase, const std::string& url) {
  // With base B, "/a/b.xml" becomes B followed by "/a/b.xml". A URL that does not begin with a
  // slash, or an empty one, is returned unchanged.
  return !url.empty() && url[0] == '/' ? secureBase + url : url;
}

}  // namespace

// Adds to `totalAssetSize` without resetting it, so the caller must zero it before the first
// application. It stops at the first bad node with false, and the sizes added until then stay in
// the total.
bool TvdApplication::addPackageSizes(XMLParser& application) {
  int32_t setCount = 0;
  TLNodeList sets =
      application.getNodeListForXQuery("/application/packageSets/packageSet", &setCount);
  for (int32_t s = 0; s < setCount; ++s) {
    XMLParser set;
    if (!ParseNodeOnItsOwn(application, application.getNodeAtIndexFromNodeList(sets, s), set,
                           "Inside parseApplicationInfoXML, Error in getting XML string of "
                           "packageSet")) {
      return false;
    }
    int32_t packageCount = 0;
    TLNodeList packages = set.getNodeListForXQuery("/packageSet/packages/package", &packageCount);
    for (int32_t p = 0; p < packageCount; ++p) {
      XMLParser package;
      if (!ParseNodeOnItsOwn(set, set.getNodeAtIndexFromNodeList(packages, p), package,
                             "Inside parseApplicationInfoXML, Error in getting XML string of "
                             "package")) {
        return false;
      }
      std::string size;
      // A package without a size fails the whole parse, as the total would otherwise come out too
      // small unnoticed.
      if (!package.stringValueForXQuery("/package/assetSize", size)) {
        LogError("Inside parseApplicationInfoXML, package size tag not found in application xml");
        return false;
      }
      // The sizes come from the network: a sum beyond 64 bits is refused
      // rather than wrapped.
      int64_t sum = 0;
      // The builtin returns true when the sum does not fit, for example 9223372036854775807 plus
      // 1. The result goes to `sum` first, so the total keeps its last valid value in that case;
      // 100 plus 50 simply gives 150.
      if (__builtin_add_overflow(totalAssetSize, StringUtils::HexOrDecimalToInt64(size), &sum)) {
        LogError("Inside parseApplicationInfoXML, package sizes overflow in application xml");
        return false;
      }
      totalAssetSize = sum;
    }
  }
  return true;
}

void TvdApplication::readVandry(XMLParser& application, XMLNodeHandle& cdn) {
  XMLNodeHandle root = nullptr;
  if (application.getRootNode(root)) {
    // The download-location element leaves the applications document for this
    // one; its handle goes with it, so a second Vandry node finds none.
    if (cdn && application.addChildToNode(cdn, root))
      cdn = nullptr;
    IApplicationContext* context = IApplicationContext::getInstance();
    application.addChildToNode("manifestUrl", context ? context->config.getManifestUrl() : "",
                               root);
  }
  // Taken after the children were added, so the stored XML contains the download location and the
  // manifest URL. Moving this up would lose both.
  application.getXMLString(tvdApplicationXml);
  application.stringValueForXQuery("/application/version", tvdVersion);
  application.stringValueForXQuery("/application/platform", tvdPlatform);
}

// The log collector is optional: nothing here fails the parse. With the feature off, or without a
// context, the node is passed over.
void TvdApplication::readLogCollector(XMLParser& application, const std::string& secureBase) {
  IApplicationContext* context = IApplicationContext::getInstance();
  IFeaturesData* features = context ? context->getFeaturesData() : nullptr;
  if (!features || !features->enableLCT)
    return;
  std::string url;
  if (!application.stringValueForXQuery(std::string(kFirstPackage) + "/manifestUrl", url)) {
    LogError("Inside parseApplicationInfoXML, Lct ManifestUrl not present");
    // Without a manifest URL there is nothing to fetch, so the feature is switched off in the
    // context's own data, where other users of the flag see it too.
    features->enableLCT = false;
    return;
  }
  url = Absolute(secureBase, url);
  if (IMessageGateway* gateway = context->getMessageGateway())
    gateway->setLctManifestUrl(url);
  InstallerLog(nelvo::kLogTrace, kClass, "Inside parseApplicationInfoXML, Lct ManifestUrl: %s",
               url.c_str());
}

// Returns 0 on success, 2 when the number of applications is neither two nor three, and 1 for the
// other failures: an unreadable document or node, a missing name or size, a size overflow, the
// wrong platform or missing application data.
int32_t TvdApplication::parseApplicationInfoXML(const std::string& path) {
  InstallerLog(nelvo::kLogTrace, kClass,
               "Inside parseApplicationInfoXML, Parsing applications xml recieved from server");
  XMLParser document;
  if (!document.initWithXMLPath(path)) {
    LogError(
        "Inside parseApplicationInfoXML, Invalid/corrupt application info xml recieved from "
        "server");
    return 1;
  }
  XMLNodeHandle cdn = document.getNodeForXQuery("/applications/cdn");
  std::string secureBase;
  // Read before the loop, because the `cdn` element is moved out of this document when the Vandry
  // node is handled, and the query would find nothing afterwards.
  document.stringValueForXQuery("/applications/cdn/secure", secureBase);
  int32_t count = 0;
  TLNodeList applications = document.getNodeListForXQuery("/applications/application", &count);
  if (count != 2 && count != 3) {
    InstallerLog(nelvo::kLogError, kClass,
                 "Inside parseApplicationInfoXML, Invalid number of application nodes in "
                 "application info xml: %d",
                 count);
    return 2;
  }

  // The sizes are added up across all applications, so a second parse with the same object must
  // start from zero again.
  totalAssetSize = 0;
  for (int32_t i = 0; i < count; ++i) {
    XMLParser application;
    if (!ParseNodeOnItsOwn(document, document.getNodeAtIndexFromNodeList(applications, i),
                           application,
                           "Inside parseApplicationInfoXML, Error in getting XML string of "
                           "application node")) {
      return 1;
    }
    // Every application's packages count, whatever its name.
    if (!addPackageSizes(application))
      return 1;
    std::string name;
    if (!application.stringValueForXQuery("/application/name", name)) {
      LogError("Inside parseApplicationInfoXML, Application name tag not found in application xml");
      return 1;
    }
    if (name == "RUVID") {
      // A missing version or URL is not an error at this point; the check for empty values after
      // the loop catches it.
      application.stringValueForXQuery(std::string(kFirstPackage) + "/version",
                                       bootstrapperVersion);
      if (application.stringValueForXQuery(std::string(kFirstPackage) + "/manifestUrl",
                                           bootstrapperManifestUrl)) {
        bootstrapperManifestUrl = Absolute(secureBase, bootstrapperManifestUrl);
      }
    } else if (name == "Vandry") {
      readVandry(application, cdn);
    } else if (name == "DUZIV") {
      readLogCollector(application, secureBase);
    }
  }

  // `tvdPlatform` is filled from the Vandry node. If a new object met no such node it is still
  // empty, so the failure normally shows up here as a platform mismatch, before the check for
  // missing data.
  const std::string requested = getPlatformName();
  if (requested != tvdPlatform) {
    InstallerLog(nelvo::kLogError, kClass,
                 "The requestedTVDPlatform(%s) is different from the receivedTVDPlatform(%s), "
                 "showing error.",
                 requested.c_str(), tvdPlatform.c_str());
    return 1;
  }
  // The log collector is not part of this check, so a document without it is still complete.
  if (bootstrapperVersion.empty() || bootstrapperManifestUrl.empty() || tvdApplicationXml.empty()) {
    LogError("RUVID or Vandry application info not present");
    return 1;
  }
  InstallerLog(nelvo::kLogTrace, kClass,
               "Parsing of applications xml recieved from server successful");
  return 0;
}

// Expects `application` as the root, not the server's list. True means that the document could be
// parsed; a missing version or platform does not make it false. Sizes, manifest URLs and the
// stored XML are not touched.
bool TvdApplication::parseApplicationInfoXMLFromPath(const std::string& path) {
  InstallerLog(nelvo::kLogTrace, kClass, "Parsing applications xml recieved from path:%s",
               path.c_str());
  XMLParser document;
  if (!document.initWithXMLPath(path)) {
    LogError("Invalid/corrupt application info xml recieved");
    return false;
  }
  document.stringValueForXQuery("/application/version", tvdVersion);
  document.stringValueForXQuery("/application/platform", tvdPlatform);
  InstallerLog(nelvo::kLogTrace, kClass,
               "Parsing of applications xml recieved with %s on %s platform", tvdVersion.c_str(),
               tvdPlatform.c_str());
  return true;
}
