#pragma once

#include <cstdint>
#include <string>

// What the installer keeps of the package service's description of the
// desktop client (or, for a pre-delivered layout, of its ApplicationInfo.xml);
// held by the workflow manager for the whole run. A parse overwrites only
// what it finds.
class TvdApplication {
 public:
  std::string bootstrapperVersion;      // of the package that carries the package-install library
  std::string bootstrapperManifestUrl;  // absolute
  std::string tvdApplicationXml;        // the desktop client's application node, extended
  std::string tvdVersion;
  std::string tvdPlatform;     // "osx10" or "macarm64"
  int64_t totalAssetSize = 0;  // of every package of every application
};
