/*
 * Keeps callbacks by report kind and passes each report along its kind's list, holding the lock
 * throughout, until one answers that the rest are to be skipped.
 */
#include "download/dle_intercepts.h"

#include <mutex>

namespace dle {

bool DLEInterceptList::add(uint32_t kind, IDleIntercept* intercept) {
  if (intercept == nullptr)
    return false;
  std::lock_guard hold(lock_);
  intercepts_[kind].push_back(intercept);
  return true;
}

int32_t DLEInterceptList::notify(uint32_t kind, const void* record, int32_t size) {
  std::lock_guard hold(lock_);
  // A lookup with find leaves the map as it is; operator[] would add an empty list for the kind.
  auto found = intercepts_.find(kind);
  if (found == intercepts_.end())
    return 0;
  int32_t result = 0;
  for (IDleIntercept* intercept : found->second) {
    result = intercept->handleDleCallback(kind, record, size);
    if (result == kDleStopIntercepts)
      break;
  }
  return result;
}

bool DLEInterceptList::has(uint32_t kind) {
  std::lock_guard hold(lock_);
  auto found = intercepts_.find(kind);
  return found != intercepts_.end() && !found->second.empty();
}

}  // namespace dle
