/*
 * Shows progress as a bar on the window's icon and a percent in its title. Each new value is
 * handed to the main thread, which updates the indicator and composes tile and title under the
 * mutex, then changes the window after releasing it. The other methods take the same mutex.
 */
#include "ui/dock_tile_progress.h"

#include <cmath>

#include "platform/web_view/local_resources.h"
#include "platform/web_view/main_thread.h"
#include "ui/view_mediator_window.h"

void MyProgressIndicator::setProgress(uint64_t value) {
  if (value == 0) {
    hidden_ = true;
    return;
  }
  value_ = static_cast<double>(value);
  hidden_ = false;
}

platform::web::TileImage MyProgressIndicator::drawRect(const std::string& iconPath,
                                                       int size) const {
  return platform::web::DrawProgressTile(iconPath, static_cast<uint64_t>(value_), maximum_, size);
}

DockTileProgress::DockTileProgress(uint64_t maximum) : indicator_(maximum) {}

std::string DockTileProgress::iconPath() {
  return platform::web::LocalResourceRoot() + "/AppIcon.png";
}

void DockTileProgress::setProgress(uint64_t value) {
  platform::web::MainThread::RunAndWait([this, value] {
    std::string title;
    platform::web::TileImage tile;
    bool hidden;
    {
      std::lock_guard hold(mutex_);
      indicator_.setProgress(value);
      hidden = indicator_.isHidden();
      if (!hidden)
        tile = indicator_.drawRect(iconPath(), platform::web::kProgressTileSize);
      // Without a title the text stays empty and the window's title is left alone, rather than
      // becoming a bare " (50%)".
      title = title_.empty() ? std::string() : windowTitleLocked();
    }
    ViewMediatorUIMac* window = ViewMediatorUIMac::current();
    if (window == nullptr)
      return;
    // `tile` is a local, so the pointer is good only during this call.
    window->setWindowIcon(hidden ? nullptr : &tile);
    if (!title.empty())
      window->setWindowTitle(title);
  });
}

void DockTileProgress::setTitle(const std::string& title) {
  std::lock_guard hold(mutex_);
  title_ = title;
}

std::string DockTileProgress::windowTitle() const {
  std::lock_guard hold(mutex_);
  return windowTitleLocked();
}

bool DockTileProgress::isHidden() const {
  std::lock_guard hold(mutex_);
  return indicator_.isHidden();
}

// The caller must already hold mutex_, which cannot be locked twice by one thread.
std::string DockTileProgress::windowTitleLocked() const {
  // The check for a zero maximum keeps the division below defined.
  if (indicator_.isHidden() || indicator_.maxValue() == 0)
    return title_;
  // Rounds down, so 199 of 200 (99.5) shows 99%, not 100%.
  const double percent =
      std::floor(indicator_.doubleValue() * 100.0 / static_cast<double>(indicator_.maxValue()));
  return title_ + " (" + std::to_string(static_cast<int64_t>(percent)) + "%)";
}
