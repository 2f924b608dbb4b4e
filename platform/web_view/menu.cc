/*
 * Builds GTK menus and keeps a C++ object beside each toolkit item. Items, submenus and separators
 * enter a menu through append, which adds the widget to the shell and its MenuItem to items_.
 * Choosing an entry makes GTK call OnActivate, which finds the MenuItem through the pointer given
 * at connection and runs its action.
 */
#include "platform/web_view/menu.h"

#include <gtk/gtk.h>

namespace platform::web {

namespace {

void OnActivate(GtkMenuItem*, gpointer data) {
  static_cast<MenuItem*>(data)->activate();
}

}  // namespace

MenuItem::MenuItem(void* widget, std::string title, bool separator, std::function<void()> action)
    : widget_(widget), title_(std::move(title)), separator_(separator), action_(std::move(action)) {
  if (!separator_)
    g_signal_connect(widget_, "activate", G_CALLBACK(&OnActivate), this);
}

MenuItem::~MenuItem() {
  // The signal handler holds a raw pointer to this object, so it must go while the widget still
  // exists.
  g_signal_handlers_disconnect_by_data(widget_, this);
  submenu_.reset();
}

void MenuItem::setTitle(const std::string& title) {
  title_ = title;
  if (!separator_)
    gtk_menu_item_set_label(GTK_MENU_ITEM(widget_), title.c_str());
}

void MenuItem::activate() {
  // A copy: the action may change the menu.
  if (std::function<void()> action = action_)
    action();
}

Menu::Menu(const std::string& title, bool menuBar)
    : title_(title), shell_(menuBar ? gtk_menu_bar_new() : gtk_menu_new()) {
  // Takes a reference of our own, so shell_ stays a valid pointer through gtk_widget_destroy until
  // the final unref.
  g_object_ref_sink(shell_);
}

Menu::~Menu() {
  // Items go first, since their destructors still use widgets that the shell holds.
  items_.clear();
  gtk_widget_destroy(GTK_WIDGET(shell_));
  g_object_unref(shell_);
}

MenuItem& Menu::append(void* widget, const std::string& title, bool separator,
                       std::function<void()> action) {
  gtk_menu_shell_append(GTK_MENU_SHELL(shell_), GTK_WIDGET(widget));
  gtk_widget_show(GTK_WIDGET(widget));
  items_.push_back(
      std::unique_ptr<MenuItem>(new MenuItem(widget, title, separator, std::move(action))));
  return *items_.back();
}

MenuItem& Menu::addItem(const std::string& title, std::function<void()> action) {
  return append(gtk_menu_item_new_with_label(title.c_str()), title, false, std::move(action));
}

Menu& Menu::addSubmenu(const std::string& title) {
  MenuItem& item = addItem(title);
  item.submenu_ = std::make_unique<Menu>(title);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(item.widget_), GTK_WIDGET(item.submenu_->shell_));
  return *item.submenu_;
}

void Menu::addSeparator() {
  append(gtk_separator_menu_item_new(), "", true, {});
}

}  // namespace platform::web
