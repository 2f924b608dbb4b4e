#pragma once

#include <memory>

#include "api/testing/call_record.h"

namespace coretest {

// Puts recording analytics wrappers in place of the process-wide ones: their
// making, end and calls go into `record` ("QEVWrapper::sendQuitEvent", ...).
// An event's properties follow its call as "{key=value;...}" in key order; the
// property sets mark themselves ("<progress>", "<error>", "<page>"), and the
// error set carries the record's `errorCodeProperty` as "event.error_code".
void InstallRecordingAnalytics(std::shared_ptr<CallRecord> record);

// What the recording ingest wrapper answers for the current screen's
// subcategory.
inline constexpr char kScreenSubcategory[] = "<screen subcategory>";

}  // namespace coretest
