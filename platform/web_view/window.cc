#include "platform/web_view/window.h"

#include <algorithm>

#include "platform/web_view/gtk_parent.h"

namespace platform::web {

namespace {

void OnLayoutAllocated(GtkWidget*, GdkRectangle* allocation, gpointer data) {
  static_cast<Window::Native*>(data)->sizeChanged(allocation->width, allocation->height);
}

}  // namespace

void Window::Native::add(GtkWidget* child, int x, int y, int childWidth, int childHeight,
                         bool follow) {
  gtk_layout_put(GTK_LAYOUT(layout), child, x, y);
  gtk_widget_set_size_request(child, std::max(childWidth, 0), std::max(childHeight, 0));
  if (follow)
    followers.push_back(child);
}

void Window::Native::remove(GtkWidget* child) {
  followers.erase(std::remove(followers.begin(), followers.end(), child), followers.end());
  gtk_container_remove(GTK_CONTAINER(layout), child);
}

void Window::Native::place(GtkWidget* child, int x, int y, int childWidth, int childHeight) {
  gtk_layout_move(GTK_LAYOUT(layout), child, x, y);
  gtk_widget_set_size_request(child, std::max(childWidth, 0), std::max(childHeight, 0));
}

void Window::Native::sizeChanged(int newWidth, int newHeight) {
  int dx = newWidth - width;
  int dy = newHeight - height;
  width = newWidth;
  height = newHeight;
  if (dx == 0 && dy == 0)
    return;
  for (GtkWidget* child : followers) {
    int childWidth = 0;
    int childHeight = 0;
    gtk_widget_get_size_request(child, &childWidth, &childHeight);
    gtk_widget_set_size_request(child, std::max(childWidth + dx, 0), std::max(childHeight + dy, 0));
  }
}

Window::Window(int width, int height, const std::string& title) : native_(new Native) {
  native_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(native_->window);
  gtk_window_set_title(GTK_WINDOW(native_->window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(native_->window), width, height);
  native_->layout = gtk_layout_new(nullptr, nullptr);
  native_->width = width;
  native_->height = height;
  gtk_container_add(GTK_CONTAINER(native_->window), native_->layout);
  g_signal_connect(native_->layout, "size-allocate", G_CALLBACK(&OnLayoutAllocated), native_.get());
  gtk_widget_show(native_->layout);
}

Window::~Window() {
  g_signal_handlers_disconnect_by_data(native_->layout, native_.get());
  gtk_widget_destroy(native_->window);
  g_object_unref(native_->window);
}

int Window::width() const {
  return native_->width;
}

int Window::height() const {
  return native_->height;
}

void Window::show() {
  gtk_widget_show(native_->window);
}

void Window::hide() {
  gtk_widget_hide(native_->window);
}

void Window::setTitle(const std::string& title) {
  gtk_window_set_title(GTK_WINDOW(native_->window), title.c_str());
}

void Window::resize(int width, int height) {
  gtk_window_resize(GTK_WINDOW(native_->window), std::max(width, 1), std::max(height, 1));
}

}  // namespace platform::web
