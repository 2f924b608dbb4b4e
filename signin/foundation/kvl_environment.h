#pragma once

#include <cstdint>

namespace talvo::kvl::internal {

// The deployment of the maker's services the library talks to.
using KvlEnvironment = int32_t;

inline constexpr KvlEnvironment kKvlEnvironmentDevelopment = 1;
inline constexpr KvlEnvironment kKvlEnvironmentStage = 2;
inline constexpr KvlEnvironment kKvlEnvironmentQa = 3;
inline constexpr KvlEnvironment kKvlEnvironmentPreProduction = 4;
inline constexpr KvlEnvironment kKvlEnvironmentProduction = 5;
// Not an environment: the application asks the library to discover it.
inline constexpr KvlEnvironment kKvlEnvironmentDiscover = 6;

}  // namespace talvo::kvl::internal
