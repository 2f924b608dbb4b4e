#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "download/dle_mutex.h"
#include "download/dle_records.h"

namespace dle {

// The intercepts registered for each report kind, in registration order (not
// owned). Intercepts run under the list's lock, so reports never overlap; an
// intercept must not register intercepts or emit reports from its callback.
class DLEInterceptList {
 public:
  // Appends the intercept to the kind's list; false for a null one. One
  // registered twice is called twice.
  bool add(uint32_t kind, IDleIntercept* intercept);

  // Calls the kind's intercepts in order, stopping after one that answers
  // kDleStopIntercepts; the last answer, 0 when there is none.
  int32_t notify(uint32_t kind, const void* record, int32_t size);

  // Whether any intercept listens to the kind.
  bool has(uint32_t kind);

 private:
  DLEMutex lock_;
  std::map<uint32_t, std::vector<IDleIntercept*>> intercepts_;
};

}  // namespace dle
