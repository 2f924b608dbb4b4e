#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/web_view/progress_tile.h"
#include "platform/web_view/web_view.h"

namespace platform::web {

// A top-level window whose content is a parent view for web views. Made, used
// and destroyed on the main thread after InitializeToolkit().
class Window : public ParentView {
 public:
  Window(int width, int height, const std::string& title);
  ~Window() override;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  int width() const override;
  int height() const override;

  void show();
  void hide();
  void setTitle(const std::string& title);
  // The content's new size; views that follow the parent grow or shrink with it.
  void resize(int width, int height);

  bool visible() const;
  std::string title() const;
  // Shows the window, raises it and asks for the keyboard focus for it.
  void present();
  // The window's position on the screen and the size of its content (a window
  // manager's frame is not counted); zeros until it is first shown.
  Rect frame() const;
  // Maximised as the window state reports it: that state is the window
  // manager's answer, so after toggleMaximized() it changes only once the
  // manager has acted (never on a display without one).
  bool maximized() const;
  void toggleMaximized();
  // The window goes to the desktop's task bar or dock (iconified).
  void minimize();
  // The window manager moves the window with the pointer from where the
  // pointer is now, as if button 1 were held down on it.
  void beginMoveDrag();
  // The window's icon: an image, a PNG file's, or none.
  void setIcon(const TileImage& image);
  void setIconFile(const std::string& path);
  void clearIcon();
  // Whether the window's frame offers a close button.
  void setDeletable(bool deletable);
  // The user's request to close the window calls `handler` (on the main
  // thread) and leaves the window open; with no handler the window is hidden.
  void onCloseRequest(std::function<void()> handler);
  // With or without the window manager's frame and title bar.
  void setDecorated(bool decorated);
  bool decorated() const;
  // From now on a fullscreen request (the window manager's or the program's)
  // is undone; fullscreenRefusals() counts those undone.
  void refuseFullscreen();
  bool fullscreen() const;
  int fullscreenRefusals() const;
  // The three window buttons laid over the content's top left corner: close
  // (0), minimise (1) and zoom (2), each calling its handler on the main
  // thread. Once per window.
  void addWindowButtons(std::function<void()> close, std::function<void()> minimize,
                        std::function<void()> zoom);
  // Places window button `index` with its left edge `x` from the content's
  // left and its bottom edge `bottom` below the content's top, keeping its
  // size.
  void placeWindowButton(int index, int x, int bottom);
  // The button's frame in the content; zeros before it is laid out.
  Rect windowButtonFrame(int index) const;
  // Clicks window button `index`, as the user does.
  void clickWindowButton(int index);
  // `handler` runs after each change of the content's size.
  void onResize(std::function<void()> handler);
  // The window's keyboard shortcut `accelerator` ("<Control>q") runs `handler`
  // on the main thread while the window has the focus; false for an
  // accelerator the toolkit cannot read.
  bool addShortcut(const std::string& accelerator, std::function<void()> handler);
  // Leaves (or rejoins) the desktop's task bar and pager; the request is on
  // its way to the display server when this returns.
  void setSkipTaskbarAndPager(bool skip);
  bool skipsTaskbar() const;
  bool skipsPager() const;

  struct Native;
  Native& native() { return *native_; }

 private:
  std::unique_ptr<Native> native_;
};

}  // namespace platform::web
