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

// Every test binary runs with a console user whose home is a throw-away folder
// (testbed/support/test_main.cc), so nothing reaches a real home.
std::string Home() {
  return platform::ConsoleUser()->home;
}

std::string LogFolder() {
  return Home() + "/.local/state/Vandry/TVD/TalvoDownload";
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
       {Home() + "/.local/state/Vandry", Home() + "/.local/state/Vandry/TVD", LogFolder()}) {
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
  // A home of its own, whatever earlier tests of the process logged.
  closeEngineLog();
  testsupport::TempDir home;
  testsupport::ScopedConsoleUser user(testsupport::NobodyWithHome(home.path()));
  // A file where the log folder should be: no folder, no file, no failure.
  testsupport::WriteFile(home / ".local/state/Vandry", "in the way");
  testing::EngineLogRecorder recorder;
  logInfo("still logged");
  EXPECT_TRUE(recorder.contains(nelvo::kLogInfo, "still logged"));
  EXPECT_FALSE(Inspect(home / ".local/state/Vandry/TVD/TalvoDownload").exists);
  closeEngineLog();
}

TEST(EngineLogTest, UrlsAreLoggedWithoutUserInformationQueryOrFragment) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://cdn.example/pkg/a.zip", "https://cdn.example/pkg/a.zip"},
      {"https://cdn.example/a.zip?sig=S1G&exp=1", "https://cdn.example/a.zip"},
      {"https://cdn.example/a.zip#t=S1G", "https://cdn.example/a.zip"},
      {"https://user:PW@cdn.example:8443/a.zip", "https://cdn.example:8443/a.zip"},
      {"http://user:PW@cdn.example", "http://cdn.example"},
      {"https://cdn.example/a@b.zip", "https://cdn.example/a@b.zip"},  // an @ in the path stays
      {"https://cdn.example/?token=T0K", "https://cdn.example/"},
  };
  for (const auto& [url, shown] : cases)
    EXPECT_EQ(urlForLog(url), shown) << url;
}

}  // namespace
}  // namespace dle
