#pragma once

#include <mutex>

#include "signin/foundation/kvl_lib_context.h"
#include "signin/foundation/log_mutex.h"
#include "signin/foundation/signin_logger.h"

namespace talvo::kvl::internal {

// Runs `write` with the library's logger for `component`, holding LogMutex,
// when there is a logger (none once the library is shut down). `write` must
// not log itself.
template <class Write>
void WithLogger(const char* component, Write write) {
  std::lock_guard lock(LogMutex);
  if (Logger* logger = GetLogger(component, "", ""))
    write(*logger);
}

}  // namespace talvo::kvl::internal
