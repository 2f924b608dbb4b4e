#pragma once

#include <memory>

#include "analytics_wrappers/testing/recording_analytics.h"
#include "api/testing/call_record.h"
#include "api/testing/recording_fakes.h"
#include "core/neighbours.h"

namespace coretest {

// Neighbours that record into `record`: the fakes of api/testing, a view
// mediator with the real senders that records the page messages
// (ui/testing/), the workflow manager the real one (its thread runs) with its
// calls recorded, and the temporary-folder checks answered from the record.
Neighbours RecordingNeighbours(std::shared_ptr<CallRecord> record);

}  // namespace coretest
