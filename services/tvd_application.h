#pragma once

#include <cstdint>
#include <string>

namespace NelvoUtils {
class XMLParser;
struct XMLNode;
}  // namespace NelvoUtils

// What the installer keeps of the package service's description of the
// desktop client (or, for a pre-delivered layout, of its ApplicationInfo.xml);
// held by the workflow manager for the whole run. A parse overwrites only
// what it finds, and keeps what it read before a failure.
//
// Each application, package set and package of applications.xml is read as a
// document of its own. The sizes of every package of every application are
// summed before the application's name is looked at; a sum that would not fit
// in 64 bits fails the parse. A log collector's node (DUZIV) is read only
// while the feature flags enable log collection: its manifest URL goes to the
// message gateway, and without one log collection is switched off.
class TvdApplication {
 public:
  // The downloaded applications.xml: 0 success, 1 any failure, 2 when it does
  // not hold two or three applications.
  int32_t parseApplicationInfoXML(const std::string& path);
  // A pre-delivered layout's ApplicationInfo.xml: its version and platform;
  // false when the file is not XML.
  bool parseApplicationInfoXMLFromPath(const std::string& path);

  std::string bootstrapperVersion;      // of the package that carries the package-install library
  std::string bootstrapperManifestUrl;  // absolute
  std::string tvdApplicationXml;        // the desktop client's application node, extended
  std::string tvdVersion;
  std::string tvdPlatform;     // "osx10" or "macarm64"
  int64_t totalAssetSize = 0;  // of every package of every application

 private:
  // Adds the application's package sizes; false (logged) when one cannot be read.
  bool addPackageSizes(NelvoUtils::XMLParser& application);
  // The desktop client's node, extended with the download-location element
  // `cdn` (moved out of its document; null once moved) and the configured
  // manifest URL.
  void readVandry(NelvoUtils::XMLParser& application, NelvoUtils::XMLNode*& cdn);
  void readLogCollector(NelvoUtils::XMLParser& application, const std::string& secureBase);
};
