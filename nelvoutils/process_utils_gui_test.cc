// Bringing a started program's window to the front, on a display of the
// test's own.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "nelvoutils/log_levels.h"
#include "nelvoutils/process_utils.h"
#include "nelvoutils/string_utils.h"
#include "platform/timing.h"
#include "testbed/support/build_paths.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/test_support.h"
#include "testbed/support/virtual_display.h"

namespace {

using testsupport::LogCapture;

class ProcessUtilsWindowTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::Timing::SetScaleForTesting(0.01); }
  void TearDown() override { platform::Timing::SetScaleForTesting(1.0); }

  // A copy of the sleeper program named `name`.
  std::string Sleeper(const std::string& name) {
    const std::string path = dir_ / name;
    std::filesystem::copy_file(build_paths::kSleeper, path);
    chmod(path.c_str(), 0755);
    return path;
  }

  testsupport::TempDir dir_;
};

TEST_F(ProcessUtilsWindowTest,
       BringToFrontRaisesTheWindowOrGivesUpAfterFiveSecondsOrAtTheProgramsEnd) {
  testsupport::VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "Xvfb did not start";
  setenv("DISPLAY", display.name().c_str(), 1);
  // A name unique to this test process, so parallel tests never meet.
  const std::string name = "vandry-window-" + std::to_string(getpid());
  const std::string sleeper = Sleeper(name);
  LogCapture capture;
  int64_t error = 0, status = 0;

  // A program without a window: the search ends at its nominal limit.
  const int64_t before = platform::Timing::NowMs();
  ASSERT_TRUE(ProcessUtils::LaunchProcess(sleeper, {}, error, false, status, true, nullptr));
  EXPECT_GE(platform::Timing::NowMs() - before, 5000);
  std::vector<std::string> errors = LogCapture::messagesAt(nelvo::kLogError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Cannot do bringToFront"), std::string::npos);

  // Real time from here: the window takes a moment to appear.
  platform::Timing::SetScaleForTesting(1.0);
  LogCapture::clear();
  ASSERT_TRUE(
      ProcessUtils::LaunchProcess(sleeper, {"--window"}, error, false, status, true, nullptr));
  EXPECT_TRUE(LogCapture::contains("Bring to front success"))
      << StringUtils::Join(LogCapture::messages(), "\n");
  EXPECT_TRUE(LogCapture::messagesAt(nelvo::kLogError).empty());
  EXPECT_EQ(ProcessUtils::KillProcessesByName(name, "", false), 2);

  // A program that ends at once ends the search with it, long before the
  // limit (stretched here so the end cannot be a time-out), and is still
  // there to be waited for.
  platform::Timing::SetScaleForTesting(20.0);
  LogCapture::clear();
  ASSERT_TRUE(
      ProcessUtils::LaunchProcess("/bin/sh", {"-c", "exit 3"}, error, true, status, true, nullptr));
  const std::string said = StringUtils::Join(LogCapture::messages(), "\n");
  EXPECT_NE(said.find("ended before it showed a window"), std::string::npos) << said;
  EXPECT_TRUE(LogCapture::messagesAt(nelvo::kLogError).empty());
  EXPECT_EQ(status, 3);
  unsetenv("DISPLAY");
}

}  // namespace
