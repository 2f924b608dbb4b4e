#pragma once

#include <cstdint>
#include <string>

// What the workflow hands the hosted-event wrapper with the desktop client's
// download end and fatal-error events, taken from the package-install
// library's progress record.
struct DownloadStatistics {
  float completedBeforeCancel = 0;  // percent of the download done before a cancel
  float downloadRate = 0;           // as the library reports it; the event sends it × 8
  int32_t buttonClickTime = 0;      // of the install or upgrade button
  std::string subErrorDetail;
};
