#include "download/engine_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <system_error>

#include "download/testing/engine_log_recorder.h"
#include "nelvoutils/log_levels.h"
#include "platform/console_user.h"
#include "testbed/support/test_support.h"

namespace dle {
namespace {

using testsupport::Inspect;
using testsupport::ReadFile;

// Every test of this binary logs through the engine log, so each runs with a
// console user whose home is a throw-away folder: nothing reaches a real home.
// Only the process that made the folder removes it (a death test's child
// leaves it to its parent).
class ThrowAwayHome : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "vandry-download-home-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    owner_ = getpid();
    platform::SetConsoleUserForTesting(testsupport::NobodyWithHome(home_));
  }
  void TearDown() override {
    closeEngineLog();
    platform::ClearConsoleUserOverride();
    if (getpid() == owner_ && !home_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(home_, ignored);
    }
  }
  static const std::string& Home() { return home_; }

 private:
  static inline std::string home_;
  pid_t owner_ = 0;
};

const ::testing::Environment* const kThrowAwayHome =
    ::testing::AddGlobalTestEnvironment(new ThrowAwayHome);

std::string LogFolder() {
  return ThrowAwayHome::Home() + "/.local/state/Vandry/TVD/TalvoDownload";
}

TEST(EngineLogTest, WritesDlmLogInTheUsersLogFolder) {
  logTrace("left out at %s", "INFO");
  logInfo("engine %s", "started");
  logWarn("careful %d", 1);
  logError("broken %d", 2);

  const std::string file = LogFolder() + "/DLM.log";
  const std::string text = ReadFile(file);
  EXPECT_NE(text.find("engine started"), std::string::npos);
  EXPECT_NE(text.find("[WARN]"), std::string::npos);
  EXPECT_NE(text.find("careful 1"), std::string::npos);
  EXPECT_NE(text.find("broken 2"), std::string::npos);
  EXPECT_EQ(text.find("left out"), std::string::npos);

  // The folders and the file belong to the console user and nobody else may write them.
  for (const std::string& path :
       {ThrowAwayHome::Home() + "/.local/state/Vandry",
        ThrowAwayHome::Home() + "/.local/state/Vandry/TVD", LogFolder()}) {
    testsupport::FileFacts facts = Inspect(path);
    EXPECT_TRUE(facts.is_dir) << path;
    EXPECT_EQ(facts.mode & 0077, 0u) << path;
    if (geteuid() == 0) {
      EXPECT_EQ(facts.uid, 65534u) << path;
    }
  }
  testsupport::FileFacts facts = Inspect(file);
  EXPECT_EQ(facts.mode, 0600u);
  if (geteuid() == 0) {
    EXPECT_EQ(facts.uid, 65534u);
  }
}

TEST(EngineLogTest, ClosingAndLoggingAgainSetsItUpAfresh) {
  nelvo::Logger* first = getEngineLogger();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->targetName(), "YMR");
  logInfo("before closing");
  const std::string file = LogFolder() + "/DLM.log";
  ASSERT_NE(ReadFile(file).find("before closing"), std::string::npos);

  closeEngineLog();
  ASSERT_EQ(unlink(file.c_str()), 0);
  logInfo("after closing");
  EXPECT_NE(ReadFile(file).find("after closing"), std::string::npos);
  EXPECT_EQ(ReadFile(file).find("before closing"), std::string::npos);
}

TEST(EngineLogTest, WithoutAFolderTheEngineGoesOnWithoutAFile) {
  // A file where the log folder should be: no folder, no file, no failure.
  testsupport::WriteFile(ThrowAwayHome::Home() + "/.local/state/Vandry", "in the way");
  testing::EngineLogRecorder recorder;
  logInfo("still logged");
  EXPECT_TRUE(recorder.contains(nelvo::kLogInfo, "still logged"));
  EXPECT_FALSE(Inspect(LogFolder()).exists);
}

}  // namespace
}  // namespace dle
