#pragma once

#include <string>

namespace talvo::kvl::internal {

// A new unique id, the source of request, session and event ids: a UUID text
// when the platform gives one, else 36 distinct characters of a shuffled
// alphanumeric alphabet. Never fails.
std::string CreateUniqueId();

}  // namespace talvo::kvl::internal
