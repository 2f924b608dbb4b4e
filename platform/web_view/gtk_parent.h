#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <vector>

#include "platform/web_view/window.h"

namespace platform::web {

// A window's toolkit side: a layout container whose children sit at positions
// of their own; those that follow the parent change size with it.
struct Window::Native {
  GtkWidget* window = nullptr;
  GtkWidget* layout = nullptr;
  int width = 0;
  int height = 0;
  std::vector<GtkWidget*> followers;
  std::function<void()> closeRequested;
  GtkAccelGroup* shortcuts = nullptr;
  // The content: the layout under an overlay holding the window buttons.
  GtkWidget* overlay = nullptr;
  GtkWidget* buttonArea = nullptr;
  GtkWidget* buttons[3] = {nullptr, nullptr, nullptr};
  std::function<void()> buttonHandlers[3];
  std::function<void()> resized;
  bool refuseFullscreen = false;
  int fullscreenRefusals = 0;
  std::vector<std::unique_ptr<std::function<void()>>> shortcutHandlers;

  void add(GtkWidget* child, int x, int y, int width, int height, bool follow);
  void remove(GtkWidget* child);
  void place(GtkWidget* child, int x, int y, int width, int height);
  void sizeChanged(int width, int height);
};

}  // namespace platform::web
