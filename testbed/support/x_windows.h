#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// The titles of the viewable top-level windows of process `pid` on `display`
// (_NET_WM_PID names the owner).
std::vector<std::string> WindowTitles(const std::string& display, pid_t pid);

// Asks each viewable top-level window of process `pid` to close, as a window
// manager's close button does (WM_DELETE_WINDOW); false when it has none.
bool CloseWindowsOf(const std::string& display, pid_t pid);

// What the screen of `display` shows, as the user sees it: each pixel as
// 0xRRGGBB, row by row. Empty when it cannot be read.
struct Screen {
  int width = 0;
  int height = 0;
  std::vector<uint32_t> pixels;
  uint32_t at(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
  bool empty() const { return pixels.empty(); }
};
Screen CaptureScreen(const std::string& display);
// Writes the screen as a PNG file, for a person to look at; false when it
// cannot.
bool SavePng(const Screen& screen, const std::string& path);

// Moves the pointer to (x, y) of the screen and clicks its first button, as
// the user does (the input is faked at the X server, so the program sees a
// real click); false without the display or its test extension.
bool ClickAt(const std::string& display, int x, int y);

// Types `text` on the keyboard, as the user does, into whatever has the
// keyboard's focus: printable ASCII, "\t" for the tab key and "\n" for the
// return key. False without the display or its test extension, or for a
// character no key gives (what came before it is typed).
bool TypeText(const std::string& display, const std::string& text);

}  // namespace testsupport
