#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "platform/web_view/progress_tile.h"

// The progress indicator that paints itself: a value of a maximum, hidden
// until the first value other than 0.
class MyProgressIndicator {
 public:
  explicit MyProgressIndicator(uint64_t maximum) : maximum_(maximum) {}

  // A value other than 0 becomes the indicator's value and shows it; 0 hides
  // it (the value stays).
  void setProgress(uint64_t value);
  bool isHidden() const { return hidden_; }
  double doubleValue() const { return value_; }
  uint64_t maxValue() const { return maximum_; }
  // The application's icon (a PNG file; none for an empty path) on a tile of
  // `size` pixels with the bar along its bottom edge.
  platform::web::TileImage drawRect(const std::string& iconPath, int size) const;

 private:
  uint64_t maximum_;
  double value_ = 0;
  bool hidden_ = true;
};

// The dock tile's progress bar, which the windowed mediator feeds the overall
// percentage. Linux has no dock tile: while the bar shows, the main window's
// icon is the tile (the application's icon with the bar) and its title is
// followed by the percent; value 0 gives back the plain icon and title. The
// window is the run's (`ViewMediatorUIMac::current()`).
class DockTileProgress {
 public:
  explicit DockTileProgress(uint64_t maximum);
  DockTileProgress(const DockTileProgress&) = delete;
  DockTileProgress& operator=(const DockTileProgress&) = delete;

  // From any thread: the indicator and the window change on the main thread
  // while the caller waits (nothing changes when no main thread runs).
  void setProgress(uint64_t value);

  // The title the mediator gives the window, and that title as the window
  // shows it now (with the percent while the bar shows). Any thread.
  void setTitle(const std::string& title);
  std::string windowTitle() const;
  bool isHidden() const;

  // The application's icon: AppIcon.png in Contents/Resources.
  static std::string iconPath();

 private:
  std::string windowTitleLocked() const;

  mutable std::mutex mutex_;
  MyProgressIndicator indicator_;
  std::string title_;
};
