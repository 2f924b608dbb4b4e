#pragma once

#include <cstdint>
#include <string>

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

// The environment whose endpoints serve `environment`: QA uses development's,
// pre-production stage's; anything outside 1 to 5 is production.
KvlEnvironment NormalizeEnvironment(KvlEnvironment environment);

// Looks for the environment the machine is set to: the variable
// "KVL_ENVIRONMENT", then the first line of "/tmp/" + the machine-wide name
// "KVL_ENVIRONMENT", then that of "KVL_ENVIRONMENT" in the maker's shared
// folder. The first source holding more than spaces decides. False (and
// `environment` untouched) when none does.
bool DiscoverEnvironment(KvlEnvironment& environment);

// Trims spaces (only " ") from both ends; anything left is upper-cased and
// mapped, and `found` set. Nothing left changes neither output.
void TrimEnvironmentText(const std::string& text, KvlEnvironment& environment, bool& found);

// "DEV" and "QA" are development, "STAGE", "STG" and "PPD" stage, anything
// else production.
KvlEnvironment MapEnvironmentName(const std::string& name);

}  // namespace talvo::kvl::internal
