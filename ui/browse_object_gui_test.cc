// The installation location chooser on a private display: the toolkit's
// folder chooser, answered as a user would from a worker thread.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "platform/web_view/main_thread.h"
#include "platform/web_view/testing/folder_chooser_probe.h"
#include "platform/web_view/testing/gui_test_environment.h"
#include "testbed/support/test_support.h"
#include "ui/browse_object.h"

namespace {

using platform::web::MainThread;

// The chooser once it is on screen in a folder (`folder` when given), asked
// for from a worker; none when it did not come within a bound far above its
// time.
std::optional<testsupport::ShownFolderChooser> WaitForChooser(const std::string& folder = "") {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline) {
    std::optional<testsupport::ShownFolderChooser> shown;
    MainThread::RunAndWait([&] { shown = testsupport::ShownChooser(); });
    if (shown && !shown->currentFolder.empty() &&
        (folder.empty() || shown->currentFolder == folder))
      return shown;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

// Runs `action` on the main thread; its answer.
bool OnMain(const std::function<bool()>& action) {
  bool done = false;
  MainThread::RunAndWait([&] { done = action(); });
  return done;
}

class LocationChooserTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(environment_.ready()) << "no display"; }

  // Runs the chooser from `start` on the main thread while a worker sees it
  // and answers it with `answer` (from the worker).
  std::optional<testsupport::ShownFolderChooser> Browse(BrowseObject& browse,
                                                        const std::string& start,
                                                        const std::function<void()>& answer) {
    std::optional<testsupport::ShownFolderChooser> shown;
    std::thread user([&] {
      shown = WaitForChooser();
      answer();
      // Whatever happened above, the chooser must not stay open (the main
      // thread may have left it already, so this does not wait).
      MainThread::Post([] { testsupport::CancelChooser(); });
    });
    browse.browseCall(start);
    user.join();
    return shown;
  }

  testsupport::GuiTestEnvironment environment_;
  testsupport::TempDir dir_;
};

TEST_F(LocationChooserTest, ACancelKeepsTheStartFolderAndSuccess) {
  const std::string start = dir_ / "Programs";
  testsupport::WriteFile(start + "/.keep", "");
  BrowseObject browse;
  const auto shown = Browse(
      browse, start, [] { EXPECT_TRUE(OnMain([] { return testsupport::CancelChooser(); })); });
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->currentFolder, start);
  EXPECT_EQ(shown->title, "");
  EXPECT_TRUE(shown->selectsFolders);
  EXPECT_TRUE(shown->createsFolders);
  EXPECT_FALSE(shown->selectsMultiple);
  EXPECT_TRUE(browse.succeeded());
  EXPECT_EQ(browse.outErrNumStr(), "0");
  EXPECT_EQ(browse.outInstallPath(), start);
  EXPECT_EQ(browse.outDisplayPath(), start);
}

// A chosen folder is checked; its display form is composed. A start folder
// that is missing opens the applications folder.
TEST_F(LocationChooserTest, AChosenFolderIsCheckedAndShownComposed) {
  testsupport::WriteFile(testsupport::ThrowAwayMachine::Current()->root() + "/opt/.keep", "");
  // "é" as "e" and a combining acute accent.
  const std::string decomposed = dir_ / "Cafe\xCC\x81";
  testsupport::WriteFile(decomposed + "/.keep", "");
  BrowseObject browse;
  const auto shown = Browse(browse, dir_ / "missing", [&] {
    ASSERT_TRUE(OnMain([&] { return testsupport::GoToFolderInChooser(decomposed); }));
    ASSERT_TRUE(WaitForChooser(decomposed));
    EXPECT_TRUE(OnMain([] { return testsupport::AcceptChooser(); }));
  });
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->currentFolder, testsupport::ThrowAwayMachine::Current()->root() + "/opt");
  EXPECT_EQ(browse.outInstallPath(), decomposed);
  EXPECT_EQ(browse.outDisplayPath(), dir_ / "Caf\xC3\xA9");
  // The test's folder lies on this machine's real volumes, outside the home.
  std::string number = "0";
  const bool passes = VDMOpenPanelDelegate::sharedDelegate().isInstallableFile(decomposed, number);
  EXPECT_EQ(browse.succeeded(), passes);
  EXPECT_EQ(browse.outErrNumStr(), number);
}

}  // namespace
