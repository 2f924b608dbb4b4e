#pragma once

#include <cstdint>
#include <optional>

namespace platform {

struct OsVersion {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
};

// VERSION_ID of ROOT/etc/os-release as major.minor.patch (missing parts are 0);
// none when the file or the key is absent or the value starts with no number.
std::optional<OsVersion> OperatingSystemVersion();

// Test override: a version, or none.
void SetOperatingSystemVersionForTesting(std::optional<OsVersion> version);
void ClearOperatingSystemVersionOverride();

}  // namespace platform
