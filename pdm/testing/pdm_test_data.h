#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <random>
#include <string>

#include "testbed/support/test_support.h"

namespace talvo {
namespace PackageDownloadManager {

// Bytes that neither compress nor repeat, the same for the same seed.
inline std::string Noise(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string data(size, '\0');
  for (char& c : data)
    c = static_cast<char>(random());
  return data;
}

// A fake attach tool in `folder`: "attach IMAGE MOUNTPOINT" fills the mount
// point from `folder`/content, "detach MOUNTPOINT" empties it. Every call is
// appended to `folder`/calls; `folder`/status holding anything but 0 fails it.
inline std::string WriteFakeDiskImageTool(const std::string& folder) {
  const std::string tool = folder + "/tool";
  testsupport::WriteFile(tool, "#!/bin/sh\necho \"$@\" >> \"" + folder + "/calls\"\n[ \"$(cat \"" +
                                   folder + "/status\")\" = 0 ] || exit 1\ncase \"$1\" in\n" +
                                   "  attach) mkdir -p \"$3\" && cp -a \"" + folder +
                                   "/content/.\" \"$3\" ;;\n" +
                                   "  detach) find \"$2\" -mindepth 1 -delete ;;\nesac\n");
  chmod(tool.c_str(), 0755);
  testsupport::WriteFile(folder + "/status", "0");
  return tool;
}

}  // namespace PackageDownloadManager
}  // namespace talvo
