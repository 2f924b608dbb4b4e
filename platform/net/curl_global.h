#pragma once

namespace platform::net {

// libcurl's process-wide set-up, done once before the first handle is made.
void EnsureCurlGlobal();

}  // namespace platform::net
