#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace testbed {

// The bytes of a body generated from a seed. Any byte is a pure function of the seed and its
// offset, so a server serves any range without producing the bytes before it, and a test
// computes the expected bytes (or their digest) the same way.
void FillGeneratedBytes(uint64_t seed, uint64_t offset, char* out, size_t length);
std::string GeneratedBytes(uint64_t seed, uint64_t offset, size_t length);

// The validators a generated body carries: a new seed changes both.
std::string GeneratedEtag(uint64_t seed, uint64_t size);
std::string GeneratedLastModified(uint64_t seed);

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT") for seconds since the epoch.
std::string HttpDate(int64_t seconds_since_epoch);

}  // namespace testbed
