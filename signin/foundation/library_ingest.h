#pragma once

#include "signin/foundation/result_records.h"

namespace talvo::kvl::internal {

// The library's analytics: the sender starts when the sign-in controller is
// created and is shut down (queued events discarded) when it is destroyed;
// every new profile of the signed-in user reaches KvlIngestConfig.
void StartLibraryIngest();
void ShutdownLibraryIngest();
void SetIngestUserProfile(const APIStatusResult<GetKvlProfileResult>& profile);

}  // namespace talvo::kvl::internal
