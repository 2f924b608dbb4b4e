#pragma once

namespace talvo::kvl::internal {

// Lends the library context what this layer provides (the device identifiers,
// the storage managers, the analytics sender's POST). The library's start-up calls it once; calling
// it again is harmless.
void InstallTransportServices();

}  // namespace talvo::kvl::internal
