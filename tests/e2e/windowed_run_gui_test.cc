// The installer program's windowed run on a private display: its window with
// the bundle's page, and its end by a signal or for want of a display or of
// its window library.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testbed/fixtures/installer_bundle_fixture.h"
#include "testbed/support/build_paths.h"
#include "testbed/support/virtual_display.h"
#include "testbed/support/x_windows.h"

namespace {

namespace fs = std::filesystem;

// The bound of the waits on the page and the window: far above the work on a
// loaded machine.
constexpr std::chrono::seconds kBound{120};

const std::string kStageConfig =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<config>\n  <sapCode>SVDC</sapCode>\n"
    "  <productName>Vandry</productName>\n  <version>2.6.0.44</version>\n"
    "  <environment>STAGE</environment>\n"
    "  <originForFileSystem>https://installer.talvo.example</originForFileSystem>\n</config>\n";

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1))
    ++count;
  return count;
}

// The parent and name of a process from /proc/<pid>/stat; false when it is
// gone (or a zombie).
bool ProcessFacts(pid_t pid, pid_t& parent, std::string& name) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text))
    return false;
  const size_t open = text.find('(');
  const size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos)
    return false;
  name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  char state = 0;
  rest >> state >> parent;
  return state != 'Z';
}

std::vector<pid_t> EngineProcessesOf(pid_t parentPid) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr)
    return found;
  while (dirent* entry = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    pid_t parent = 0;
    std::string name;
    if (pid > 0 && ProcessFacts(pid, parent, name) && parent == parentPid &&
        name.rfind("WebKit", 0) == 0)
      found.push_back(pid);
  }
  closedir(proc);
  return found;
}

bool Alive(pid_t pid) {
  pid_t parent = 0;
  std::string name;
  return ProcessFacts(pid, parent, name);
}

class WindowedRunTest : public ::testing::Test, protected testbed::InstallerBundleFixture {
 protected:
  using InstallerBundleFixture::Run;
  WindowedRunTest() : InstallerBundleFixture(build_paths::kInstallerBundle) {
    LogDebugLines();
    // At full time: the page's load limit (half a minute) is what the page's
    // load on a loaded machine must beat, and the fixture's scale of 0.01 made
    // it 0.3 s, which a sanitized run's load of the page and its autopilot file
    // overran (the view stopped the load, the autopilot file was never read).
    timeScale_ = "1";
    // The engine and the graphics drivers write their caches under HOME.
    extraEnvironment_ = {"HOME=" + home_, "XDG_CACHE_HOME=" + root_ / "cache", "GDK_BACKEND=x11",
                         "NO_AT_BRIDGE=1"};
  }
};

TEST_F(WindowedRunTest, OpensItsWindowWithThePageStartsOnceAndASignalEndsIt) {
  testsupport::VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "no display";
  extraEnvironment_.push_back("DISPLAY=" + display.name());
  const std::string program = CopyBundle(root_ / "Downloads", kStageConfig);

  const pid_t pid = Start(program, {});
  ASSERT_GT(pid, 0);
  const bool spinnerShown = testsupport::WaitUntil(
      [&] { return Log().find("messageFromNative: showSpinnerScreen") != std::string::npos; },
      kBound);
  const bool windowShown = testsupport::WaitUntil(
      [&] {
        return testsupport::WindowTitles(display.name(), pid) ==
               std::vector<std::string>{"Talvo Vandry Installer"};
      },
      kBound);
  const std::vector<pid_t> engine = EngineProcessesOf(pid);
  kill(pid, SIGTERM);
  const testbed::Ended ended = Finish(pid);
  const std::string log = Log();
  ASSERT_TRUE(spinnerShown) << log;
  EXPECT_TRUE(windowShown);

  // The page's transcript: it was initialised, then showed the spinner.
  const size_t initialize = log.find("messageFromNative: initialize");
  ASSERT_NE(initialize, std::string::npos) << log;
  EXPECT_LT(initialize, log.find("messageFromNative: showSpinnerScreen"));
  EXPECT_EQ(Count(log, "Performing operations for state: ACQUIRE_LOCKS"), 1u) << log;

  EXPECT_NE(ended.status, 0) << log;
  EXPECT_NE(log.find("Signal 15 received: ending the run"), std::string::npos);
  EXPECT_FALSE(engine.empty());
  EXPECT_TRUE(testsupport::WaitUntil(
      [&] {
        for (pid_t process : engine) {
          if (Alive(process))
            return false;
        }
        return true;
      },
      std::chrono::seconds(60)));
}

TEST_F(WindowedRunTest, AReloadOfThePageReinitialisesItWithoutASecondStart) {
  testsupport::VirtualDisplay display;
  ASSERT_FALSE(display.name().empty()) << "no display";
  extraEnvironment_.push_back("DISPLAY=" + display.name());
  // The page's autopilot reloads it once, the first time the spinner shows.
  const std::string program = CopyBundle(root_ / "Downloads", kStageConfig,
                                         R"({"delayMs": 10, "reloadOnce": "showSpinnerScreen"})");
  const pid_t pid = Start(program, {});
  ASSERT_GT(pid, 0);
  const bool reloaded = testsupport::WaitUntil(
      [&] { return Log().find("messageFromNative: reinitialize") != std::string::npos; }, kBound);
  kill(pid, SIGTERM);
  Finish(pid);
  const std::string log = Log();
  ASSERT_TRUE(reloaded) << log;
  const size_t reinitialize = log.find("messageFromNative: reinitialize");
  ASSERT_NE(reinitialize, std::string::npos) << log;
  EXPECT_LT(log.find("autopilot: reloading the page"), reinitialize);
  EXPECT_EQ(Count(log, "messageFromNative: initialize"), 1u);
  EXPECT_EQ(Count(log, "Performing operations for state: ACQUIRE_LOCKS"), 1u) << log;
}

// The window's parts come from the bundle's window library: a run that
// cannot load it (gone, not a library, a library without the parts' entry
// point) cannot start, says why and fails, before it needs a display.
TEST_F(WindowedRunTest, WithoutAWindowLibraryItCanLoadTheRunSaysWhyAndFails) {
  struct Case {
    const char* name;
    // Puts the bundle's library (its path) into the case's state.
    std::function<void(const fs::path&)> spoil;
    // What the loader's reason for the case says.
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"gone", [](const fs::path& library) { ASSERT_TRUE(fs::remove(library)); },
       "No such file or directory"},
      {"not a library",
       [](const fs::path& library) {
         std::ofstream text(library);
         for (int line = 0; line < 10; ++line)
           text << "not a shared library\n";
       },
       "invalid ELF header"},
      {"another library",
       [](const fs::path& library) {
         const fs::path contents = library.parent_path().parent_path();
         fs::copy_file(contents / "PlugIns/libvandry-web-extension.so", library,
                       fs::copy_options::overwrite_existing);
       },
       "no VandryWindowedParts"},
  };
  extraEnvironment_.push_back("DISPLAY=");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string program = CopyBundle(root_ / c.name, kStageConfig);
    const fs::path library =
        fs::path(program).parent_path().parent_path() / "Frameworks/libvandry-window.so";
    ASSERT_NO_FATAL_FAILURE(c.spoil(library));
    const std::string before = Log();
    const testbed::Ended ended = Run(program, {});
    EXPECT_EQ(ended.status, 1) << ended.errors;
    const std::string said = "its library cannot be loaded (" + library.string() + ": ";
    EXPECT_NE(ended.errors.find("The installer's window cannot be shown: " + said),
              std::string::npos)
        << ended.errors;
    EXPECT_NE(ended.errors.find(c.reason), std::string::npos) << ended.errors;
    std::string log = Log();
    log.erase(0, log.rfind(before, 0) == 0 ? before.size() : 0);
    EXPECT_NE(log.find("The window's library cannot be loaded: " + library.string() + ": "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(c.reason), std::string::npos) << log;
    EXPECT_NE(log.find("The window's operations cannot be made."), std::string::npos) << log;
    EXPECT_EQ(log.find("runApplication"), std::string::npos) << log;
  }
}

TEST_F(WindowedRunTest, WithoutADisplayTheRunSaysSoAndFails) {
  extraEnvironment_.push_back("DISPLAY=");
  const std::string program = CopyBundle(root_ / "Downloads", kStageConfig);
  const testbed::Ended ended = Run(program, {});
  EXPECT_EQ(ended.status, 1);
  EXPECT_NE(
      Log().find("runApplication: no display (DISPLAY is not set); the window cannot be shown"),
      std::string::npos)
      << Log();
}

}  // namespace
