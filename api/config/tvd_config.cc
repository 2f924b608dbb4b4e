/*
 * Copies the properties of one namespace in Yx4Config.xml into a ConfigXml. Each goes through
 * setValue, so it replaces what earlier sources stored, and the call therefore belongs after them.
 * Finding no file returns false silently, while an unreadable document or an empty match also logs
 * a warning.
 */
#include "api/config/tvd_config.h"

#include "api/config/config_xml.h"
#include "installer_log/installer_log.h"
#include "nelvoutils/file_utils.h"
#include "nelvoutils/known_folders.h"
#include "nelvoutils/log_levels.h"
#include "nelvoutils/xml_parser.h"

namespace {

constexpr const char* kClass = "ApplicationContext";
constexpr NelvoUtils::KnownFolderId kFamilyUtilitiesFolder =
    NelvoUtils::KnownFolder::kFamilyUtilitiesFolder;

}  // namespace

bool parseTvdConfigXml(ConfigXml& config) {
  std::string path;
  // The path is extended in place, so these steps depend on their order and stop at the first
  // failure.
  if (!NelvoUtils::GetKnownFolderPath(kFamilyUtilitiesFolder, path) ||
      !NelvoUtils::FileUtils::AppendPathComponent(path, "Yx4Config.xml") ||
      !NelvoUtils::FileUtils::PathExists(path)) {
    return false;
  }
  NelvoUtils::XMLParser parser;
  if (!parser.initWithXMLPath(path)) {
    InstallerLog(nelvo::kLogWarn, kClass, "Could not initialize Yx4Config xml");
    return false;
  }
  const std::string query =
      "/Yx4Config/config/namespace[@name=" + NelvoUtils::XPathLiteral("kep.bootstrapper") +
      "]/property";
  int32_t count = 0;
  NelvoUtils::TLNodeList nodes = parser.getNodeListForXQuery(query, &count);
  if (nodes == nullptr || count <= 0) {
    InstallerLog(nelvo::kLogWarn, kClass, "No kep property node found in Yx4Config xml");
    return false;
  }
  for (int32_t i = 0; i < count; ++i) {
    NelvoUtils::XMLNodeHandle node = parser.getNodeAtIndexFromNodeList(nodes, i);
    if (node == nullptr)
      continue;
    std::string key = parser.getAttributeMapFromNode(node)["name"];
    std::string value;
    // A property whose content cannot be read is stored as empty text rather than skipped, so it
    // still displaces an earlier value.
    if (!parser.getNodeXMLString(node, value))
      value.clear();
    config.setValue(key, value);
    InstallerLog(nelvo::kLogTrace, kClass, "Inside parseTvdConfigXml. Added key:%s with value:%s",
                 key.c_str(), value.c_str());
  }
  return true;
}
