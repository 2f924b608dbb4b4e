#include "pdm/pdm_logger.h"

#include <gtest/gtest.h>

#include "nelvoutils/log_levels.h"
#include "pdm/pdm_test_support.h"

namespace talvo {
namespace PackageDownloadManager {
namespace {

TEST(PDMLoggerTest, NothingIsLoggedUntilALoggerIsSetThenLinesCarryTheirComponent) {
  CapturingLog log;
  PdmLog(nelvo::kLogWarn, "Asset", "before %d", 1);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(PDMLogger::getInstance().getLogger(), nullptr);

  PDMLogger::getInstance().setLogger(log.logger(), "Bootstrapper");
  EXPECT_EQ(PDMLogger::getInstance().getLogger(), log.logger());
  EXPECT_EQ(PDMLogger::getInstance().componentName(), "Bootstrapper");
  PdmLog(nelvo::kLogError, "ZIPAsset", "after %d", 2);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].level, nelvo::kLogError);
  EXPECT_EQ(log.lines[0].component, "ZIPAsset");
  EXPECT_EQ(log.lines[0].message, "after 2");
  PDMLogger::getInstance().setLogger(nullptr, "");
}

}  // namespace
}  // namespace PackageDownloadManager
}  // namespace talvo
