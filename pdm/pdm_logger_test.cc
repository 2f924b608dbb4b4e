/*
 * Checks that lines are dropped until the shared holder has a logger and then arrive with their
 * level, component and formatted text, and that default-constructed records describe an operation
 * not yet started. The logger test needs the holder empty when it begins and empties it again at
 * its end.
 */
#include "pdm/pdm_logger.h"

#include <gtest/gtest.h>

#include "nelvoutils/log_levels.h"
#include "pdm/pdm_records.h"
#include "testbed/support/recording_log_target.h"

namespace talvo {
namespace PackageDownloadManager {
namespace {

TEST(PDMLoggerTest, NothingIsLoggedUntilALoggerIsSetThenLinesCarryTheirComponent) {
  testsupport::RecordingLogTarget log("pdm-test");
  nelvo::Logger logger("pdm-test");
  PdmLog(nelvo::kLogWarn, "Asset", "before %d", 1);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(PDMLogger::getInstance().getLogger(), nullptr);

  PDMLogger::getInstance().setLogger(&logger, "Bootstrapper");
  EXPECT_EQ(PDMLogger::getInstance().getLogger(), &logger);
  EXPECT_EQ(PDMLogger::getInstance().componentName(), "Bootstrapper");
  PdmLog(nelvo::kLogError, "ZIPAsset", "after %d", 2);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].level, nelvo::kLogError);
  // The component comes from the PdmLog call; the name given to setLogger, "Bootstrapper", does
  // not appear in the line.
  EXPECT_EQ(log.lines()[0].component, "ZIPAsset");
  EXPECT_EQ(log.lines()[0].message, "after 2");
  // The holder outlives this test but the logger is a local, so the pointer is cleared before it
  // dangles.
  PDMLogger::getInstance().setLogger(nullptr, "");
}

// Clients poll these before the first step runs: they must read "nothing yet".
TEST(PDMRecordsTest, FreshRecordsSayNothingHasHappened) {
  PDMStatus status;
  EXPECT_EQ(status.progress, -1);
  EXPECT_EQ(status.state, kPdmStateCreated);
  PDMErrorInfo error;
  EXPECT_EQ(error.errorCode, kPdmNoError);
  EXPECT_TRUE(error.isRetryable);
  PDMInitiatorData initiator;
  EXPECT_EQ(initiator.workflowKind, kWorkflowSingleFile);
  EXPECT_EQ(initiator.entryCoding, -1);
  EXPECT_TRUE(initiator.validateSignature);
  EXPECT_FALSE(initiator.sendUserAgent);
  EXPECT_EQ(initiator.client, nullptr);
}

}  // namespace
}  // namespace PackageDownloadManager
}  // namespace talvo
