#include "ui/testing/recording_window.h"

namespace uitest {

void RecordingWindow::add(const std::string& call) {
  record_->add("Window::" + call);
}

bool RecordingWindow::runApplication() {
  add("runApplication");
  return true;
}

MainWindow* RecordingWindow::getMainWindow() {
  return hasWindow ? reinterpret_cast<MainWindow*>(&window_) : nullptr;
}

void RecordingWindow::setCloseButtonEnabled(MainWindow* window, bool enabled) {
  const std::string which = window == nullptr ? "none" : "main";
  add("setCloseButtonEnabled(" + which + "," + (enabled ? "1" : "0") + ")");
}

void RecordingWindow::bringApplicationToFront() {
  add("bringApplicationToFront");
}

void RecordingWindow::showMainView() {
  add("showMainView");
}

void RecordingWindow::showQisView() {
  add("showQisView");
}

void RecordingWindow::showWindow(const std::string& title) {
  add("showWindow(" + title + ")");
}

void RecordingWindow::hideWindow() {
  add("hideWindow");
}

void RecordingWindow::setWindowTitle(const std::string& title) {
  add("setWindowTitle(" + title + ")");
}

void RecordingWindow::setWindowIcon(const platform::web::TileImage* image) {
  if (image == nullptr) {
    icon = {};
    add("setWindowIcon(none)");
    return;
  }
  icon = *image;
  add("setWindowIcon(" + std::to_string(image->width) + "x" + std::to_string(image->height) + ")");
}

void RecordingWindow::quitApplication() {
  add("quitApplication");
}

void RecordingWindow::OnTopNavDragStart() {
  add("OnTopNavDragStart");
}

void RecordingWindow::zoomWindow() {
  zoomed = !zoomed;
  add("zoomWindow");
}

void RecordingWindow::showQisType3Window() {
  add("showQisType3Window");
}

void RecordingWindow::hideQisType3Window() {
  add("hideQisType3Window");
}

void RecordingWindow::setQisType3WindowTitle(const std::string& title) {
  add("setQisType3WindowTitle(" + title + ")");
}

}  // namespace uitest
