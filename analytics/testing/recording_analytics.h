#pragma once

#include <memory>

#include "core/api/testing/call_record.h"

namespace coretest {

// Puts recording analytics wrappers in place of the process-wide ones: their
// making, end and calls go into `record` ("QEVWrapper::sendQuitEvent", ...).
void InstallRecordingAnalytics(std::shared_ptr<CallRecord> record);

// What the recording ingest wrapper answers for the current screen's
// subcategory.
inline constexpr char kScreenSubcategory[] = "<screen subcategory>";

}  // namespace coretest
