#pragma once

#include "api/download_statistics.h"
#include "core/qfx_interface.h"

// The download figures of one progress record of the package-install library;
// a record without a detail text gives an empty one.
DownloadStatistics DownloadStatisticsFromRecord(const QFXProgressRecord& record);
