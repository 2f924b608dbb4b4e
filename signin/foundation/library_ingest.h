#pragma once

#include "signin/foundation/result_records.h"

namespace talvo::kvl::internal {

// The library's analytics, started when the sign-in controller is created,
// shut down when it is destroyed, and told of every new profile of the
// signed-in user (KvlIngestConfig::UpdateFromProfile). Until the analytics
// sender is part of the library, start and shut-down reach whatever hooks are
// installed, and do nothing otherwise.
void StartLibraryIngest();
void ShutdownLibraryIngest();
void SetIngestUserProfile(const APIStatusResult<GetKvlProfileResult>& profile);

struct LibraryIngestHooks {
  void (*start)() = nullptr;
  void (*shutdown)() = nullptr;
};
void SetLibraryIngestHooksForTesting(const LibraryIngestHooks& hooks);

}  // namespace talvo::kvl::internal
