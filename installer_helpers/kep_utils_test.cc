#include "installer_helpers/kep_utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "installer_helpers/platform_name.h"
#include "nelvoutils/log_levels.h"
#include "platform/machine.h"
#include "platform/machine_names.h"
#include "platform/system_monitor.h"
#include "testbed/support/build_paths.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/test_support.h"

namespace {

TEST(PlatformNameTest, FollowsTheTranslationState) {
  platform::SetProcessTranslatedForTesting(true);
  EXPECT_EQ(getPlatformName(), "macarm64");
  platform::SetProcessTranslatedForTesting(false);
  EXPECT_EQ(getPlatformName(), "osx10");
}

// The temporary folder of the test's own machine-wide prefix stands for the
// system's.
TEST(KEPUtilsTest, PrivateTmpPermissionIsTheTemporaryFoldersOwnBits) {
  testsupport::TempDir root;
  platform::SetMachineWidePrefixForTesting(root.path());
  const std::string temporary = root / "tmp";
  testsupport::LogCapture log;

  struct Case {
    mode_t mode;
    const char* expected;
  };
  for (const Case& c : {Case{0755, "493"}, Case{01777, "1023"}, Case{0700, "448"}}) {
    ASSERT_EQ(mkdir(temporary.c_str(), 0700), 0);
    ASSERT_EQ(chmod(temporary.c_str(), c.mode), 0);
    std::string permission;
    EXPECT_TRUE(KEPUtils::getPrivateTmpDirectoryPermission(permission));
    EXPECT_EQ(permission, c.expected);
    EXPECT_TRUE(log.contains(std::string("Inside getPrivateTmpDirectoryPermission. Permission of "
                                         "/private/tmp is ") +
                             c.expected));
    ASSERT_EQ(rmdir(temporary.c_str()), 0);
  }

  // A link there is reported as the link, not followed.
  ASSERT_EQ(mkdir((root / "elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(symlink((root / "elsewhere").c_str(), temporary.c_str()), 0);
  std::string permission;
  EXPECT_TRUE(KEPUtils::getPrivateTmpDirectoryPermission(permission));
  EXPECT_EQ(permission, "511");
  ASSERT_EQ(unlink(temporary.c_str()), 0);

  permission = "unchanged";
  EXPECT_FALSE(KEPUtils::getPrivateTmpDirectoryPermission(permission));
  EXPECT_EQ(log.messagesAt(nelvo::kLogError),
            std::vector<std::string>({"Inside getPrivateTmpDirectoryPermission. Error in "
                                      "fetching privateTmp permission"}));
  platform::SetMachineWidePrefixForTesting("");
}

// The temporary folder is usable when a folder can be made in it, and
// otherwise only when its mode is the standard 1777. As root no mode stops the
// creation, so an item in the new folder's place makes it fail.
TEST(KEPUtilsTest, TmpIsAccessibleWhenAFolderCanBeMadeOrTheModeIsStandard) {
  testsupport::TempDir root;
  platform::SetMachineWidePrefixForTesting(root.path());
  const std::string temporary = root / "tmp";
  ASSERT_EQ(mkdir(temporary.c_str(), 0700), 0);

  // A writable folder: the folder made to find out is gone again.
  ASSERT_EQ(chmod(temporary.c_str(), 0777), 0);
  EXPECT_TRUE(KEPUtils::isTmpAccessible());
  EXPECT_TRUE(std::filesystem::is_empty(temporary));

  KEPUtils::SetTmpCheckFolderNameForTesting("taken");
  testsupport::WriteFile(temporary + "/taken", "a file where the folder would go");
  struct Case {
    mode_t mode;
    bool accessible;
    const char* text;
  };
  for (const Case& c : {Case{01777, true, "1023"}, Case{0777, false, "511"},
                        Case{0755, false, "493"}, Case{03777, false, "2047"}}) {
    ASSERT_EQ(chmod(temporary.c_str(), c.mode), 0);
    testsupport::LogCapture log;
    EXPECT_EQ(KEPUtils::isTmpAccessible(), c.accessible) << c.text;
    const std::string line = std::string("Inside isTmpAccessible. /tmp(") + c.text +
                             ") & /private/tmp(" + c.text + ") are inaccessible on the machine";
    EXPECT_EQ(log.contains(line), !c.accessible) << c.text;
    EXPECT_TRUE(log.contains(
        std::string("Inside getTmpDirectoryPermission. Permission of /tmp is ") + c.text));
  }

  // Nothing readable there: both texts are empty, never the standard ones.
  ASSERT_EQ(unlink((temporary + "/taken").c_str()), 0);
  ASSERT_EQ(rmdir(temporary.c_str()), 0);
  ASSERT_EQ(symlink((root / "missing").c_str(), temporary.c_str()), 0);
  testsupport::LogCapture log;
  EXPECT_FALSE(KEPUtils::isTmpAccessible());
  EXPECT_TRUE(log.contains(
      "Inside isTmpAccessible. /tmp(511) & /private/tmp(511) are inaccessible on the machine"));
  KEPUtils::SetTmpCheckFolderNameForTesting("");
  platform::SetMachineWidePrefixForTesting("");
}

// The monitor runs as the console user, not as the installer's root.
TEST(KEPUtilsTest, ActivityMonitorStartsAsTheConsoleUser) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root";
  testsupport::TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string recorder = dir / "monitor";
  std::filesystem::copy_file(build_paths::kIdReporter, recorder);
  ASSERT_EQ(chmod(recorder.c_str(), 0755), 0);
  const std::string home = dir / "home";
  ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
  ASSERT_EQ(chown(home.c_str(), 65534, 65534), 0);
  const std::string report = home + "/report";
  platform::SetSystemMonitorCommand({recorder, report});

  {
    testsupport::ScopedConsoleUser nobody(std::nullopt);
    EXPECT_FALSE(KEPUtils::openActivityMonitor());
  }
  testsupport::ScopedConsoleUser console(testsupport::NobodyWithHome(home));
  platform::SetSystemMonitorCommand({dir / "no-such-monitor", report});
  EXPECT_FALSE(KEPUtils::openActivityMonitor());
  EXPECT_FALSE(testsupport::Inspect(report).exists);

  platform::SetSystemMonitorCommand({recorder, report});
  ASSERT_TRUE(KEPUtils::openActivityMonitor());
  // Not waited for: the report appears once the monitor has run.
  std::string text;
  for (int i = 0; i < 12000 && text.find("\nenv\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (testsupport::Inspect(report).exists)
      text = testsupport::ReadFile(report);
  }
  EXPECT_EQ(text.substr(0, text.find('\n')), "uid 65534 65534 65534");
  EXPECT_NE(text.find("\nHOME=" + home + "\n"), std::string::npos);
  platform::SetSystemMonitorCommand({});
}

}  // namespace
