#pragma once

#include <string>

#include "api/testing/recording_fakes.h"
#include "ui/view_mediator_window.h"

namespace uitest {

// The window operations without a window: each is recorded as
// "Window::<operation>(<arguments>)" into a CallRecord, and the frame and
// zoom are fields a test sets (zooming toggles `zoomed`). Translations are
// loaded by the real operation. Put one in place of the fake context's
// `viewMediatorUIMac` to give a windowed mediator its window.
class RecordingWindow : public ViewMediatorUIMac {
 public:
  explicit RecordingWindow(coretest::Record record) : record_(std::move(record)) {}

  bool runApplication() override;
  MainWindow* getMainWindow() override;
  void setCloseButtonEnabled(MainWindow* window, bool enabled) override;
  void bringApplicationToFront() override;
  void showMainView() override;
  void showQisView() override;
  void showWindow(const std::string& title) override;
  void hideWindow() override;
  void setWindowTitle(const std::string& title) override;
  // Records "Window::setWindowIcon(none)" or "(<width>x<height>)" and keeps
  // the image.
  void setWindowIcon(const platform::web::TileImage* image) override;
  void quitApplication() override;
  void OnTopNavDragStart() override;
  void zoomWindow() override;
  bool isWindowZoomed() override { return zoomed; }
  int getWindowX() override { return x; }
  int getWindowY() override { return y; }
  int getWindowWidth() override { return width; }
  int getWindowHeight() override { return height; }
  void showQisType3Window() override;
  void hideQisType3Window() override;
  void setQisType3WindowTitle(const std::string& title) override;
  // `type3Parent`, unrecorded.
  platform::web::ParentView* getQisType3ParentView() override { return type3Parent; }

  int x = 10, y = 20, width = 800, height = 600;
  bool zoomed = false;
  bool hasWindow = true;
  platform::web::ParentView* type3Parent = nullptr;
  platform::web::TileImage icon;

 private:
  void add(const std::string& call);
  coretest::Record record_;
  char window_ = 0;  // its address is the handle
};

}  // namespace uitest
