// The dock progress bar over the recording window: what the window's icon and
// title show for each value.
#include "ui/dock_tile_progress.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/testing/fake_application_context.h"
#include "platform/web_view/main_thread.h"
#include "ui/testing/recording_window.h"

namespace {

using Strings = std::vector<std::string>;

TEST(MyProgressIndicatorTest, ZeroHidesTheBarAndAnyOtherValueShowsIt) {
  MyProgressIndicator indicator(100);
  EXPECT_TRUE(indicator.isHidden());
  indicator.setProgress(1);
  EXPECT_FALSE(indicator.isHidden());
  EXPECT_EQ(indicator.doubleValue(), 1.0);
  // One hundredth of the tile.
  const platform::web::TileImage tile = indicator.drawRect("", 128);
  EXPECT_EQ(tile.pixel(0, 127), platform::web::kProgressFilledColour);
  EXPECT_EQ(tile.pixel(1, 127), platform::web::kProgressEmptyColour);
  indicator.setProgress(0);
  EXPECT_TRUE(indicator.isHidden());
}

class DockTileProgressTest : public ::testing::Test {
 protected:
  DockTileProgressTest() {
    platform::web::MainThread::Adopt();
    auto window = std::make_unique<uitest::RecordingWindow>(record_);
    window_ = window.get();
    context_.viewMediatorUIMac = std::move(window);
    record_->clearCalls();
  }

  coretest::Record record_ = std::make_shared<coretest::CallRecord>();
  coretest::FakeApplicationContext context_{record_};
  uitest::RecordingWindow* window_ = nullptr;
  DockTileProgress progress_{100};
};

TEST_F(DockTileProgressTest, TheWindowsIconAndTitleFollowTheValue) {
  progress_.setTitle("Vandry Installer");
  EXPECT_EQ(progress_.windowTitle(), "Vandry Installer");
  progress_.setProgress(50);
  EXPECT_EQ(record_->calls(), Strings({"Window::setWindowIcon(128x128)",
                                       "Window::setWindowTitle(Vandry Installer (50%))"}));
  int green = 0;
  for (int x = 0; x < 128; ++x)
    green += window_->icon.pixel(x, 127) == platform::web::kProgressFilledColour;
  EXPECT_EQ(green, 64);

  record_->clearCalls();
  progress_.setProgress(0);
  EXPECT_TRUE(progress_.isHidden());
  EXPECT_EQ(record_->calls(),
            Strings({"Window::setWindowIcon(none)", "Window::setWindowTitle(Vandry Installer)"}));
}

TEST_F(DockTileProgressTest, AWorkerWaitsForTheMainThreadToShowTheValue) {
  // The main thread is this test's; the worker's update runs when the test
  // lets the main context run.
  std::thread worker([this] { progress_.setProgress(7); });
  while (!record_->contains("Window::setWindowIcon(128x128)"))
    g_main_context_iteration(nullptr, true);
  worker.join();
  EXPECT_FALSE(progress_.isHidden());
  // Before the window has a title, only the icon changes.
  EXPECT_EQ(record_->calls(), Strings({"Window::setWindowIcon(128x128)"}));
}

}  // namespace
