/*
 * Maps one progress record onto the installer's own download figures, field by field.
 */
#include "core/qfx_download_statistics.h"

DownloadStatistics DownloadStatisticsFromRecord(const QFXProgressRecord& record) {
  DownloadStatistics statistics;
  statistics.completedBeforeCancel = record.downloadPercent;
  statistics.downloadRate = record.downloadRate;
  statistics.buttonClickTime = record.clickTime;
  // Without a detail the field stays as constructed.
  if (record.detail != nullptr)
    statistics.subErrorDetail = record.detail;
  return statistics;
}
