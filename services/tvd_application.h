#pragma once

#include <cstdint>
#include <string>

// What the installer keeps of the package service's description of the
// desktop client (or, for a pre-delivered layout, of its ApplicationInfo.xml);
// held by the workflow manager for the whole run. A parse overwrites only
// what it finds. Until the services subsystem builds the parsers they report
// that they are not available.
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
};
