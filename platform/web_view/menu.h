#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::web {

class Menu;

// One entry of a menu: a titled item with an action or a submenu, or a
// separator. Owned by its menu; on the main thread.
class MenuItem {
 public:
  ~MenuItem();
  MenuItem(const MenuItem&) = delete;
  MenuItem& operator=(const MenuItem&) = delete;

  const std::string& title() const { return title_; }
  void setTitle(const std::string& title);
  bool isSeparator() const { return separator_; }
  // Null when the item opens no submenu.
  Menu* submenu() { return submenu_.get(); }
  // Runs the item's action, as choosing it does.
  void activate();

 private:
  friend class Menu;
  MenuItem(void* widget, std::string title, bool separator, std::function<void()> action);

  void* widget_;  // the toolkit's item, owned by the menu's widget
  std::string title_;
  bool separator_;
  std::function<void()> action_;
  std::unique_ptr<Menu> submenu_;
};

// A menu, or a window's menu bar, of the window toolkit. Made, used and
// destroyed on the main thread after InitializeToolkit().
class Menu {
 public:
  explicit Menu(const std::string& title, bool menuBar = false);
  ~Menu();
  Menu(const Menu&) = delete;
  Menu& operator=(const Menu&) = delete;

  const std::string& title() const { return title_; }
  void setTitle(const std::string& title) { title_ = title; }

  MenuItem& addItem(const std::string& title, std::function<void()> action = {});
  // Appends an item titled `title` that opens a new submenu of the same title,
  // and answers the submenu.
  Menu& addSubmenu(const std::string& title);
  void addSeparator();

  size_t itemCount() const { return items_.size(); }
  MenuItem& item(size_t index) { return *items_.at(index); }

  // The toolkit's menu shell (a GtkMenuShell).
  void* widget() const { return shell_; }

 private:
  MenuItem& append(void* widget, const std::string& title, bool separator,
                   std::function<void()> action);

  std::string title_;
  void* shell_;
  std::vector<std::unique_ptr<MenuItem>> items_;
};

}  // namespace platform::web
