/*
 * Feeds hand-made engine records straight into handleDleCallback() and checks the return codes,
 * states, stored errors, log lines and listener calls that follow. No test calls initialize() or
 * initDownload(), so there is no engine handle and the state moves through reports alone. The
 * first test carries one downloader through a chain of reports in which later checks build on
 * earlier ones; the second counts listener calls.
 */
#include <gtest/gtest.h>

#include <string>

#include "nelvoutils/log_levels.h"
#include "pdm/file_downloader.h"
#include "pdm/file_extract_manager.h"
#include "pdm/pdm_logger.h"
#include "pdm/validator_base.h"
#include "testbed/support/recording_log_target.h"
#include "testbed/support/test_support.h"

namespace talvo {
namespace PackageDownloadManager {
namespace {

using testsupport::WriteFile;

// PDMLogger is a process-wide singleton that is given the address of logger_, so TearDown() takes
// it back before the fixture's members are destroyed. log_ and logger_ share one name, which lets
// the tests read in log_ what the downloader logged.
class FileDownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override { PDMLogger::getInstance().setLogger(&logger_, "Bootstrapper"); }
  void TearDown() override { PDMLogger::getInstance().setLogger(nullptr, ""); }

  testsupport::TempDir dir_;
  testsupport::RecordingLogTarget log_{"pdm-downloader-test"};
  nelvo::Logger logger_{"pdm-downloader-test"};
};

// The engine's reports, handed in as the engine's threads would.
TEST_F(FileDownloaderTest, ReportsMoveTheStateAndSegmentsAreChecked) {
  WriteFile(dir_ / "data", "abcdefgh");
  SHA256Validator validator;
  // Signs the eight bytes in pieces of 4: segment 0 is "abcd" and segment 1 is "efgh", the one
  // checked below.
  ASSERT_TRUE(validator.createSignatureFile(dir_ / "data", dir_ / "validation.xml", 4));
  FileDownloader downloader;
  // Nothing was set up and the state is still kNew, so there is nothing to close.
  EXPECT_FALSE(downloader.close());
  // Null here means there was no earlier validator; the second call below returns null because the
  // validator is the same.
  EXPECT_EQ(downloader.setValidator(&validator), nullptr);
  EXPECT_EQ(downloader.getPreferences().segmentSize, 4u);
  dle::DLEPreferences preferences;
  preferences.segmentSize = 99;
  downloader.setPreferences(preferences);
  EXPECT_EQ(downloader.setValidator(&validator), nullptr);
  EXPECT_EQ(downloader.getPreferences().segmentSize, 99u);  // the same one changes nothing
  EXPECT_EQ(downloader.getProgress(), 0);

  EXPECT_EQ(downloader.handleDleCallback(dle::VALIDATE_SEGMENT, nullptr, 8), -7);
  const uint8_t good[] = {'e', 'f', 'g', 'h'};
  const uint8_t bad[] = {'e', 'f', 'g', 'x'};
  dle::DLESegmentRecord segment{4, 1, good};
  // The record itself is good; the zero size alone gets it refused.
  EXPECT_EQ(downloader.handleDleCallback(dle::VALIDATE_SEGMENT, &segment, 0), -7);
  EXPECT_EQ(downloader.handleDleCallback(dle::VALIDATE_SEGMENT, &segment, sizeof segment), 0);
  segment.data = bad;
  EXPECT_EQ(downloader.handleDleCallback(dle::VALIDATE_SEGMENT, &segment, sizeof segment), -5);
  EXPECT_TRUE(log_.contains(nelvo::kLogError, "Segment 1 of size 4 is Invalid"));

  FileExtractManager extractor;
  downloader.setExtractManager(&extractor);
  // Written segments are only passed on by number, so the bad bytes still in the record do not
  // matter.
  EXPECT_EQ(downloader.handleDleCallback(dle::SEGMENT_WRITTEN, &segment, sizeof segment), 0);

  dle::DLEStatusRecord status{5, 0, dle::kStatusRunning};
  EXPECT_EQ(downloader.handleDleCallback(dle::DOWNLOAD_STATUS, &status, sizeof status), 0);
  // A running status never moves the state, not even from kNew to kRunning.
  EXPECT_EQ(downloader.getState(), FileDownloader::kNew);
  dle::DLEErrorInfo error;
  error.errorType = -45;
  error.extendedErrorCode = 60;
  error.userRetryable = true;
  EXPECT_EQ(downloader.handleDleCallback(dle::DOWNLOAD_ERROR, &error, sizeof error), 0);
  EXPECT_EQ(downloader.getState(), FileDownloader::kStoppedRetryable);
  EXPECT_EQ(downloader.getErrorType(), -45);
  EXPECT_EQ(downloader.getExtendedErrorCode(), 60);
  EXPECT_TRUE(downloader.isUserRetryable());
  EXPECT_TRUE(log_.contains(nelvo::kLogWarn,
                            "A user retryable error has occured while downloading the file. "
                            "errotType = -45 extendedErrorCode = 60"));
  // The same record is reused, so the extended code stays 60 while the type becomes -60, as the
  // fatal log line shows.
  error.userRetryable = false;
  error.errorType = -60;
  EXPECT_EQ(downloader.handleDleCallback(dle::DOWNLOAD_ERROR, &error, sizeof error), 0);
  EXPECT_EQ(downloader.getState(), FileDownloader::kStoppedFatal);
  EXPECT_TRUE(log_.contains(nelvo::kLogError,
                            "Fatal error has occured. errotType = -60 extendedErrorCode = 60"));
  // The latest report decides: completion replaces the fatal state left by the error before it.
  status.downloadStatus = dle::kStatusCompleted;
  EXPECT_EQ(downloader.handleDleCallback(dle::DOWNLOAD_STATUS, &status, sizeof status), 0);
  EXPECT_EQ(downloader.getState(), FileDownloader::kCompleted);
  // A kind the downloader does not handle is accepted with 0, and its record is not read.
  EXPECT_EQ(downloader.handleDleCallback(dle::JOB_COUNTS, &status, sizeof status), 0);
  EXPECT_EQ(downloader.setValidator(nullptr), &validator);
  // Reports have changed the state but not isInitialized_, so starting and pausing are both
  // refused before any engine call.
  EXPECT_FALSE(downloader.startDownload());
  EXPECT_FALSE(downloader.pause());
  EXPECT_TRUE(log_.contains("FileDownload is not initialized. So, cannot pause it"));
}

// Whoever polls the state hears of its ends, and only of them.
TEST_F(FileDownloaderTest, TheStateListenerHearsOfCompletionsAndErrors) {
  FileDownloader downloader;
  int heard = 0;
  downloader.setStateListener([&] { ++heard; });
  const uint8_t bytes[] = {'a', 'b'};
  dle::DLESegmentRecord segment{2, 0, bytes};
  dle::DLEStatusRecord status{2, 0, dle::kStatusRunning};
  dle::DLEErrorInfo error;
  error.errorType = -45;
  const struct {
    uint32_t kind;
    const void* record;
    int32_t size;
    // A running total, not a count per row: it stays at 1 in the last row because a running status
    // adds no call.
    int heardAfter;
  } reports[] = {
      {dle::VALIDATE_SEGMENT, &segment, sizeof segment, 0},
      {dle::SEGMENT_WRITTEN, &segment, sizeof segment, 0},
      {dle::DOWNLOAD_STATUS, &status, sizeof status, 0},
      {dle::DOWNLOAD_ERROR, &error, sizeof error, 1},
      {dle::DOWNLOAD_STATUS, &status, sizeof status, 1},
  };
  for (const auto& report : reports) {
    downloader.handleDleCallback(report.kind, report.record, report.size);
    // Printing the kind tells which row failed.
    EXPECT_EQ(heard, report.heardAfter) << report.kind;
  }
  // The table's rows point to this same record, so it may change only after the loop has used
  // them.
  status.downloadStatus = dle::kStatusCompleted;
  downloader.handleDleCallback(dle::DOWNLOAD_STATUS, &status, sizeof status);
  // One call for the error and one for the completion.
  EXPECT_EQ(heard, 2);
  EXPECT_EQ(downloader.getState(), FileDownloader::kCompleted);
}

}  // namespace
}  // namespace PackageDownloadManager
}  // namespace talvo
