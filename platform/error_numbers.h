#pragma once

#include <cstdint>

namespace platform {

// The host's errno in the BSD numbering the installer's error codes are
// written in. Numbers 1 to 34 agree on both but for EAGAIN; above them the host's own values
// (ETIMEDOUT is 110 here, 60 there) are translated, so a code that reaches a
// client or a table keeps its meaning. A host error with no BSD counterpart
// becomes 1000 + its number, so it can never pass for one that has.
int64_t BsdErrorNumber(int hostErrno);

}  // namespace platform
