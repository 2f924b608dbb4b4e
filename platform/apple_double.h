#pragma once

#include <string>

namespace platform {

enum class AppleDoubleResult {
  kApplied,      // every extended attribute it carries is on the target
  kUnsupported,  // the target's file system keeps no user attributes: nothing applied
  kFailed,       // malformed data, or an attribute could not be set
};

// Unpacks AppleDouble metadata (the "._name" companion files of archives made
// on the maker's platform) onto an item: each extended attribute, and the
// Finder information when it is not all zeros, becomes the attribute
// "user." + its name on `targetFd`. Resource forks and access-control lists
// are dropped. `sourceFd` is read from its start; every offset and length in
// it is checked against the data. `error` describes a failure.
AppleDoubleResult UnpackAppleDouble(int sourceFd, int targetFd, std::string& error);

}  // namespace platform
