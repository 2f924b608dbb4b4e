/*
 * Exercises process launching, listing and killing with real children. Small helper programs are
 * copied into a temporary folder, started through ProcessUtils and judged by exit status, by the
 * report file they write or by the process list. A launch that does not wait is followed by a
 * WaitUntil poll, because the child may not have got anywhere when the call returns. Tests that
 * need to hand files to another user skip themselves unless they run as root.
 */
#include "nelvoutils/process_utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "nelvoutils/log_levels.h"
#include "nelvoutils/string_utils.h"
#include "platform/timing.h"
#include "platform/unique_fd.h"
#include "testbed/support/build_paths.h"
#include "testbed/support/log_capture.h"
#include "testbed/support/test_support.h"

namespace {

using testsupport::LogCapture;

using testsupport::WaitUntil;

// Split keeps empty pieces, so "a\n\nb\n" first becomes "a", "", "b", "" and the filter leaves
// "a", "b". Tests can then index report lines without minding the final newline.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> pieces, lines;
  StringUtils::Split(pieces, text, "\n");
  for (std::string& piece : pieces) {
    if (!piece.empty())
      lines.push_back(std::move(piece));
  }
  return lines;
}

// GoogleTest builds a new fixture for each test, so a name used under dir_ in one test cannot
// collide with the same name in another.
class ProcessUtilsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Programs copied here can be run by the unprivileged test user.
    chmod(dir_.path().c_str(), 0755);
    // Set through a static call and not on the fixture, so TearDown has to put 1.0 back for the
    // tests that follow.
    platform::Timing::SetScaleForTesting(0.01);
  }
  void TearDown() override { platform::Timing::SetScaleForTesting(1.0); }

  // A copy of a test program under a name of the test's own.
  std::string Program(const char* built, const std::string& name) {
    const std::string path = dir_ / name;
    // The name may hold subfolders, as in "bin/id-reporter" or a whole bundle path, and copy_file
    // does not create them.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // Throws when the target exists, so a test can use each name only once.
    std::filesystem::copy_file(built, path);
    chmod(path.c_str(), 0755);
    return path;
  }

  // A folder only the unprivileged test user can write to.
  std::string NobodysFolder(const std::string& name) {
    // Giving a folder away needs root, so callers check geteuid() and skip before they get here.
    // With mode 0700 the new owner has full access once chown has run.
    const std::string path = dir_ / name;
    mkdir(path.c_str(), 0700);
    EXPECT_EQ(chown(path.c_str(), 65534, 65534), 0);
    return path;
  }

  // A unique name per test process, so parallel tests never meet.
  std::string UniqueName(const std::string& stem) const {
    return stem + "-" + std::to_string(getpid());
  }

  testsupport::TempDir dir_;
};

// The value -7 marks an output that was not written. It shows which of the two results a launch
// touches.
TEST_F(ProcessUtilsTest, LaunchWaitsForTheExitStatusOrReturnsAtOnce) {
  int64_t error = -7;
  int64_t status = -7;
  EXPECT_TRUE(ProcessUtils::LaunchProcess("/bin/sh", {"-c", "exit 3"}, error, true, status, false,
                                          nullptr));
  EXPECT_EQ(status, 3);
  EXPECT_EQ(error, -7);  // written only on failure

  const std::string report = dir_ / "report";
  // Without waiting, the status becomes 0 whatever the child later exits with, so it says nothing
  // about the child. The report file is the proof that the program ran.
  status = -7;
  EXPECT_TRUE(ProcessUtils::LaunchProcess(build_paths::kIdReporter, {report, "4"}, error, false,
                                          status, false, nullptr));
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(WaitUntil([&] { return testsupport::Inspect(report).exists; }));
}

// Codes 1 and 2 leave the status as it was, while code 4, for a path that exists but cannot be
// started, sets it to 0. A folder and a plain text file both end in code 4.
TEST_F(ProcessUtilsTest, LaunchErrorCodes) {
  LogCapture capture;
  testsupport::WriteFile(dir_ / "not-executable", "plain text\n");
  struct Case {
    std::string path;
    int64_t code;
    int64_t status;  // -7: left alone
    const char* message;
  };
  const Case cases[] = {
      {"", 1, -7, "Inside LaunchProcess. Empty process path"},
      {dir_ / "missing", 2, -7, "Inside LaunchProcess. Process does not exists at: "},
      {dir_.path(), 4, 0, "launchedTaskWithLaunchPath failed with exception : "},
      {dir_ / "not-executable", 4, 0, "launchedTaskWithLaunchPath failed with exception : "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Drops the messages of the previous case, so that the count of one below belongs to this
    // launch alone.
    LogCapture::clear();
    int64_t error = 0;
    int64_t status = -7;
    EXPECT_FALSE(ProcessUtils::LaunchProcess(c.path, {}, error, true, status, false, nullptr));
    EXPECT_EQ(error, c.code);
    EXPECT_EQ(status, c.status);
    std::vector<std::string> errors = LogCapture::messagesAt(nelvo::kLogError);
    ASSERT_EQ(errors.size(), 1u);
    // Compares only the beginning, since some messages go on with text that differs per case, such
    // as the path.
    EXPECT_EQ(errors[0].rfind(c.message, 0), 0u) << errors[0];
  }
}

TEST_F(ProcessUtilsTest, ArgumentsAreLoggedAndChildrenGetOnlyTheStandardDescriptors) {
  LogCapture capture;
  // Left open across exec on purpose: the launch must still not pass it on.
  platform::UniqueFd leaked(open("/dev/null", O_RDONLY));
  const std::string report = dir_ / "report";
  int64_t error = 0, status = -1;
  ASSERT_TRUE(ProcessUtils::LaunchProcess(build_paths::kIdReporter, {report, "$(x) *"}, error, true,
                                          status, false, nullptr));
  EXPECT_EQ(status, 0);  // the odd second argument read as a number gives 0
  // The launch waited for the child to end, so the report is complete and needs no polling.
  std::vector<std::string> lines = Lines(testsupport::ReadFile(report));
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[3], "fds 0 1 2");
  // Arguments are numbered from 0: the report path is 0 and this one is 1. It holds shell
  // characters to show that it is logged as given, without expansion.
  EXPECT_TRUE(LogCapture::contains("Launch Process With Arg 1 : $(x) *"));
  EXPECT_TRUE(LogCapture::contains("Launch Process With Task "));
}

TEST_F(ProcessUtilsTest, DeElevatedLaunchRunsAsTheConsoleUserWithEveryIdAndTheEnvironmentDropped) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root";
  const std::string helper = Program(build_paths::kIdReporter, "bin/id-reporter");
  const std::string home = NobodysFolder("home");
  testsupport::ScopedConsoleUser console(testsupport::NobodyWithHome(home));
  // One variable that must not reach the child and one that must. The exact comparison of the
  // environment below catches a leak of the first as well as a loss of the second.
  setenv("VANDRY_ELEVATED_SECRET", "root only", 1);
  setenv("LANG", "de_DE.UTF-8", 1);

  int64_t error = 0, status = -1;
  ASSERT_TRUE(ProcessUtils::LaunchProcessDeElevated(helper, {home + "/report"}, error, true, status,
                                                    false, nullptr));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(geteuid(), 0u);  // the installer's own user never changes
  EXPECT_EQ(getuid(), 0u);

  std::vector<std::string> lines = Lines(testsupport::ReadFile(home + "/report"));
  ASSERT_GE(lines.size(), 5u);
  EXPECT_EQ(lines[0], "uid 65534 65534 65534");
  EXPECT_EQ(lines[1], "gid 65534 65534 65534");
  EXPECT_EQ(lines[2], "groups 65534");
  EXPECT_EQ(lines[4], "env");
  // The first five lines are the ids, the descriptors and the "env" heading; the rest is one
  // variable per line. The size check above keeps begin() + 5 within the vector.
  std::vector<std::string> environment(lines.begin() + 5, lines.end());
  // Both lists are sorted because the order of an environment carries no meaning.
  std::sort(environment.begin(), environment.end());
  std::vector<std::string> expected = {
      "HOME=" + home,
      "LANG=de_DE.UTF-8",
      "LOGNAME=vandry-test-nobody",
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "USER=vandry-test-nobody",
      // Not the caller's cookie (it is no file of that user's): the user's own.
      "XAUTHORITY=" + home + "/.Xauthority",
      "XDG_RUNTIME_DIR=/run/user/65534",
  };
  // Expected only when the test itself runs with a display, so the test holds on a desktop and on
  // a headless machine.
  if (const char* display = getenv("DISPLAY"))
    expected.push_back(std::string("DISPLAY=") + display);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(environment, expected);
  unsetenv("VANDRY_ELEVATED_SECRET");
}

TEST_F(ProcessUtilsTest, DeElevatedLaunchWithoutAConsoleUserStartsNothing) {
  testsupport::ScopedConsoleUser console(std::nullopt);
  const std::string report = dir_ / "report";
  int64_t error = 0, status = -7;
  EXPECT_FALSE(ProcessUtils::LaunchProcessDeElevated(build_paths::kIdReporter, {report}, error,
                                                     true, status, false, nullptr));
  EXPECT_EQ(status, -7);
  // No polling is needed: the launch was asked to wait, so a child started by mistake would
  // already have ended and left its report.
  EXPECT_FALSE(testsupport::Inspect(report).exists);
}

TEST_F(ProcessUtilsTest, KillByNameCountsAndEndsEveryMatch) {
  // Longer than the kernel's 15-byte short name: found by the executable's name.
  const std::string name = UniqueName("vandry-sleeper-long-name");
  const std::string sleeper = Program(build_paths::kSleeper, name);
  int64_t error = 0, status = 0;
  ASSERT_TRUE(ProcessUtils::LaunchProcess(sleeper, {}, error, false, status, false, nullptr));
  ASSERT_TRUE(ProcessUtils::LaunchProcess(sleeper, {}, error, false, status, false, nullptr));
  // Counts the sleepers by exact name and checks the other fields of each match on the way.
  // Outside a bundle, the bundle name is the same as the process name.
  auto running = [&] {
    std::vector<RunningProcessInfo> processes;
    ProcessUtils::GetRunningProcesses(processes);
    size_t count = 0;
    for (const RunningProcessInfo& process : processes) {
      if (process.processName == name) {
        EXPECT_EQ(process.bundleName, name);
        EXPECT_EQ(process.executablePath, sleeper);
        ++count;
      }
    }
    return count;
  };
  // Both launches returned at once, so the test waits until the two sleepers are listed. Killing
  // earlier could miss one and return less than 2.
  ASSERT_TRUE(WaitUntil([&] { return running() == 2; }));

  // The calls that must match nothing come first, while both sleepers run. If one of them ended a
  // process, the count of 2 further down would fail.
  EXPECT_EQ(ProcessUtils::KillProcessesByName(name, dir_ / "elsewhere", false), 0);
  EXPECT_EQ(ProcessUtils::KillProcessesByName(name, "", false, 12345u), 0);
  EXPECT_EQ(ProcessUtils::KillProcessesByName("", "", true), 0);  // by path needs a prefix
  EXPECT_EQ(ProcessUtils::KillProcessesByName(name, dir_.path(), false), 2);
  // A signalled process can stay listed for a moment, so its disappearance is polled for.
  EXPECT_TRUE(WaitUntil([&] { return running() == 0; }));
  EXPECT_EQ(ProcessUtils::KillProcessesByName(name, "", false), 0);
}

TEST_F(ProcessUtilsTest, ApplicationsAreNamedAndFoundByTheirBundle) {
  const std::string bundleName = UniqueName("Sleepy") + ".app";
  // The bundle offers three names that must not be mixed up: the folder, the declared executable
  // and the display name. With pid 42 they are "Sleepy-42.app", "SleepyMain-42" and "Sleepy App",
  // while the file started is "runner".
  const std::string bundle = dir_ / bundleName;
  // The running file and the bundle's declared executable differ in name.
  const std::string running = Program(build_paths::kSleeper, bundleName + "/Contents/MacOS/runner");
  const std::string declared = UniqueName("SleepyMain");
  // Never started; it only makes the executable declared in Info.plist exist.
  Program(build_paths::kSleeper, bundleName + "/Contents/MacOS/" + declared);
  testsupport::WriteFile(bundle + "/Contents/Info.plist",
                         "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                         "<key>CFBundleExecutable</key><string>" +
                             declared +
                             "</string>"
                             "<key>CFBundleName</key><string>Sleepy App</string></dict></plist>");
  int64_t error = 0, status = 0;
  ASSERT_TRUE(ProcessUtils::LaunchProcess(running, {}, error, false, status, false, nullptr));
  // A pid of 0 means not found yet, which is what the wait below tests.
  RunningProcessInfo found;
  ASSERT_TRUE(WaitUntil([&] {
    std::vector<RunningProcessInfo> processes;
    ProcessUtils::GetRunningProcesses(processes);
    for (const RunningProcessInfo& process : processes) {
      if (process.bundleName == "Sleepy App")
        found = process;
    }
    return found.pid != 0;
  }));
  // The list reports the declared executable although "runner" is what runs. The two lookups by
  // pid below tell these apart: the first gives the running file, the second the declared one.
  EXPECT_EQ(found.processName, declared);
  EXPECT_EQ(found.executablePath, bundle + "/Contents/MacOS/" + declared);
  std::string path;
  EXPECT_TRUE(ProcessUtils::GetExecutablePathForPID(found.pid, path));
  EXPECT_EQ(path, running);
  EXPECT_TRUE(ProcessUtils::GetBundleExecutableForPID(found.pid, path));
  EXPECT_EQ(path, bundle + "/Contents/MacOS/" + declared);
  // The test program does not run from a bundle, so there is no declared executable to report.
  EXPECT_FALSE(ProcessUtils::GetBundleExecutableForPID(getpid(), path));

  // Matched through the bundle's executable name.
  EXPECT_EQ(ProcessUtils::KillProcessesByName(declared, "", false), 1);
}

TEST_F(ProcessUtilsTest, LaunchAppWithOpenStartsTheBundleExecutableAsTheConsoleUser) {
  if (geteuid() != 0)
    GTEST_SKIP() << "needs root";
  const std::string bundle = dir_ / "Reporter.app";
  Program(build_paths::kIdReporter, "Reporter.app/Contents/MacOS/reporter");
  testsupport::WriteFile(bundle + "/Contents/Info.plist",
                         "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                         "<key>CFBundleExecutable</key><string>reporter</string></dict></plist>");
  const std::string home = NobodysFolder("home");
  testsupport::ScopedConsoleUser console(testsupport::NobodyWithHome(home));
  EXPECT_TRUE(ProcessUtils::LaunchAppWithOpen(bundle, {home + "/report"}, nullptr));
  // The launch does not wait for the application. The "env" heading comes after the id lines in a
  // report, so once it is there the first line can be read.
  ASSERT_TRUE(WaitUntil(
      [&] { return testsupport::ReadFile(home + "/report").find("env") != std::string::npos; }));
  EXPECT_EQ(Lines(testsupport::ReadFile(home + "/report"))[0], "uid 65534 65534 65534");
  // A missing application is no failure.
  EXPECT_TRUE(ProcessUtils::LaunchAppWithOpen(dir_ / "Missing.app", {}, nullptr));
}

}  // namespace
