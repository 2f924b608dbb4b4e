#pragma once

#include <memory>

#include "signin/transport/storage_seams.h"

namespace talvo::kvl::internal {

// The keychain storage's failure reports, handed to the library's storage
// analytics event (which lives below this layer and so cannot implement the
// sink itself). The library's start-up installs it.
std::shared_ptr<StorageEventSink> CreateIngestStorageEventSink();

}  // namespace talvo::kvl::internal
