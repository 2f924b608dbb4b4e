#pragma once

#include <memory>
#include <string>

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

  struct Native;
  Native& native() { return *native_; }

 private:
  std::unique_ptr<Native> native_;
};

}  // namespace platform::web
