/*
 * Builds and drives a GTK top-level window as three nested widgets: the window holds an overlay,
 * and the overlay holds a layout in which child views sit at fixed coordinates. The signal
 * callbacks at the top receive the Native struct as their data, update its state and call the
 * handlers stored in it. A size change enters through the layout's allocation, resizes the
 * children that follow the parent, then reaches the resize handler. The destructor undoes this in
 * order: signals first, then shortcuts, then the widgets, because the callbacks point into Native.
 */
#include "platform/web_view/window.h"

#include <algorithm>

#include "platform/web_view/gtk_parent.h"

namespace platform::web {

namespace {

void OnLayoutAllocated(GtkWidget*, GdkRectangle* allocation, gpointer data) {
  auto* native = static_cast<Window::Native*>(data);
  // Compared before sizeChanged() runs, as that call overwrites the stored size and the two would
  // then always be equal.
  const bool changed = allocation->width != native->width || allocation->height != native->height;
  native->sizeChanged(allocation->width, allocation->height);
  if (changed && native->resized) {
    // Called through a copy, so the handler may call onResize() and replace the stored one while
    // it runs. The followers already have their new sizes by now.
    std::function<void()> handler = native->resized;
    handler();
  }
}

gboolean OnWindowState(GtkWidget* widget, GdkEventWindowState* event, gpointer data) {
  auto* native = static_cast<Window::Native*>(data);
  // Both tests are needed: the mask says the fullscreen bit changed, the new state says it was
  // switched on. Leaving fullscreen, which the call below brings about, also changes the bit but
  // is not counted.
  if (native->refuseFullscreen && (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) != 0 &&
      (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0) {
    ++native->fullscreenRefusals;
    gtk_window_unfullscreen(GTK_WINDOW(widget));
  }
  // FALSE lets GTK go on with its own handling of the state event.
  return FALSE;
}

void OnWindowButton(GtkButton* button, gpointer data) {
  auto* native = static_cast<Window::Native*>(data);
  // The clicked widget is matched by pointer to its slot, and the slot number picks the handler: 0
  // close, 1 minimize, 2 zoom. A slot with an empty handler ignores the click.
  for (int i = 0; i < 3; ++i) {
    if (native->buttons[i] == GTK_WIDGET(button) && native->buttonHandlers[i]) {
      std::function<void()> handler = native->buttonHandlers[i];
      handler();
    }
  }
}

// Small round buttons, as a title bar's, drawn over the page.
constexpr char kWindowButtonStyle[] =
    "button.window-button { min-width: 12px; min-height: 12px; padding: 0; margin: 0;"
    " border-radius: 7px; background-image: none; box-shadow: none; }"
    "button.window-button.close { background-color: #ff5f57; }"
    "button.window-button.minimize { background-color: #febc2e; }"
    "button.window-button.zoom { background-color: #28c840; }";

// The window stays: the owner decides what a close request means.
gboolean OnDeleteEvent(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* native = static_cast<Window::Native*>(data);
  if (native->closeRequested) {
    // A copy: the handler may replace itself.
    std::function<void()> handler = native->closeRequested;
    handler();
  } else {
    gtk_widget_hide(widget);
  }
  // TRUE ends the handling of the event here; after FALSE, GTK's default would destroy the window
  // that Native still refers to.
  return TRUE;
}

gboolean OnShortcut(GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
  // A copy: the handler may end the window.
  std::function<void()> handler = *static_cast<std::function<void()>*>(data);
  handler();
  // TRUE marks the key as handled, so GTK does not pass it on to the focused widget.
  return TRUE;
}

}  // namespace

void Window::Native::add(GtkWidget* child, int x, int y, int childWidth, int childHeight,
                         bool follow) {
  gtk_layout_put(GTK_LAYOUT(layout), child, x, y);
  // The size request doubles as the child's stored size, which sizeChanged() reads back. Negative
  // sizes become 0 because GTK takes -1 as "no size set".
  gtk_widget_set_size_request(child, std::max(childWidth, 0), std::max(childHeight, 0));
  if (follow)
    followers.push_back(child);
}

void Window::Native::remove(GtkWidget* child) {
  // The child leaves the followers first: removing it from the container may free it, and a
  // pointer left behind would be used at the next size change. For a child that does not follow,
  // the erase does nothing.
  followers.erase(std::remove(followers.begin(), followers.end(), child), followers.end());
  gtk_container_remove(GTK_CONTAINER(layout), child);
}

// A follower keeps following after this: its new size is what the next change of the parent's size
// is added to.
void Window::Native::place(GtkWidget* child, int x, int y, int childWidth, int childHeight) {
  gtk_layout_move(GTK_LAYOUT(layout), child, x, y);
  gtk_widget_set_size_request(child, std::max(childWidth, 0), std::max(childHeight, 0));
}

// Followers change by the same number of pixels as the parent, not in proportion. If the parent
// goes from 800x600 to 1000x550, dx is 200 and dy is -50, so a child of 300x400 becomes 500x350.
// Positions stay as they are.
void Window::Native::sizeChanged(int newWidth, int newHeight) {
  int dx = newWidth - width;
  int dy = newHeight - height;
  width = newWidth;
  height = newHeight;
  // Allocations also arrive with the size unchanged, and those leave the children alone.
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
  // GTK owns the reference a new top-level starts with; this adds one of our own, so the pointer
  // stays valid until the destructor's last line.
  g_object_ref_sink(native_->window);
  gtk_window_set_title(GTK_WINDOW(native_->window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(native_->window), width, height);
  native_->layout = gtk_layout_new(nullptr, nullptr);
  // Stored at once, so width() and height() answer before the first allocation. Should that
  // allocation differ, followers added meanwhile are adjusted by the difference.
  native_->width = width;
  native_->height = height;
  // Views placed in the layout have windows of their own: what lies over
  // them (the window buttons) needs the overlay's.
  native_->overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(native_->overlay), native_->layout);
  gtk_container_add(GTK_CONTAINER(native_->window), native_->overlay);
  g_signal_connect(native_->layout, "size-allocate", G_CALLBACK(&OnLayoutAllocated), native_.get());
  g_signal_connect(native_->window, "delete-event", G_CALLBACK(&OnDeleteEvent), native_.get());
  g_signal_connect(native_->window, "window-state-event", G_CALLBACK(&OnWindowState),
                   native_.get());
  // Only the inner widgets are shown here; the window itself stays hidden until show() or
  // present().
  gtk_widget_show(native_->layout);
  gtk_widget_show(native_->overlay);
}

Window::~Window() {
  // Disconnected by the data pointer given at connection, before anything is destroyed, so that no
  // callback runs on a window half torn down.
  g_signal_handlers_disconnect_by_data(native_->layout, native_.get());
  g_signal_handlers_disconnect_by_data(native_->window, native_.get());
  if (native_->shortcuts) {
    // Its closures point at the handlers, which go after the window.
    gtk_window_remove_accel_group(GTK_WINDOW(native_->window), native_->shortcuts);
    g_object_unref(native_->shortcuts);
  }
  // Destroying the window takes its child widgets along. The reference from the constructor is
  // dropped only afterwards.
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
  // GTK accepts only positive sizes here. The call is a request: width() and height() change
  // later, when the layout gets its new allocation.
  gtk_window_resize(GTK_WINDOW(native_->window), std::max(width, 1), std::max(height, 1));
}

bool Window::visible() const {
  return gtk_widget_get_visible(native_->window);
}

std::string Window::title() const {
  const char* title = gtk_window_get_title(GTK_WINDOW(native_->window));
  // GTK returns null for a window without a title, and a std::string cannot be made from null.
  return title ? title : "";
}

void Window::present() {
  gtk_window_present(GTK_WINDOW(native_->window));
}

Rect Window::frame() const {
  // Before the window is first shown: the size it will open with.
  Rect frame;
  gtk_window_get_position(GTK_WINDOW(native_->window), &frame.x, &frame.y);
  gtk_window_get_size(GTK_WINDOW(native_->window), &frame.width, &frame.height);
  return frame;
}

bool Window::maximized() const {
  // The GDK window exists only once the widget is realized; before that the answer is false.
  GdkWindow* window = gtk_widget_get_window(native_->window);
  return window && (gdk_window_get_state(window) & GDK_WINDOW_STATE_MAXIMIZED) != 0;
}

void Window::toggleMaximized() {
  // The choice rests on the reported state, so two calls made before the window manager answers
  // both ask for the same thing.
  if (maximized())
    gtk_window_unmaximize(GTK_WINDOW(native_->window));
  else
    gtk_window_maximize(GTK_WINDOW(native_->window));
}

void Window::minimize() {
  gtk_window_iconify(GTK_WINDOW(native_->window));
}

void Window::beginMoveDrag() {
  GdkWindow* window = gtk_widget_get_window(native_->window);
  if (!window)
    return;
  // The drag needs a realized window and a pointer device; if either is missing, the call does
  // nothing.
  GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(window));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer)
    return;
  int x = 0;
  int y = 0;
  // These are coordinates on the screen, not in the window, as the drag call below expects.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  gtk_window_begin_move_drag(GTK_WINDOW(native_->window), 1, x, y, GDK_CURRENT_TIME);
}

void Window::setIcon(const TileImage& image) {
  // ARGB32 takes four bytes a pixel, so a 16x16 image needs a stride of at least 64 and then 1024
  // bytes of pixels. The casts make the product size_t, which keeps it from overflowing int. An
  // image that fails the test leaves the present icon in place.
  if (image.width <= 0 || image.height <= 0 || image.stride < image.width * 4 ||
      image.pixels.size() < static_cast<size_t>(image.stride) * static_cast<size_t>(image.height))
    return;
  // Cairo only reads the pixels here.
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      const_cast<unsigned char*>(image.pixels.data()), CAIRO_FORMAT_ARGB32, image.width,
      image.height, image.stride);
  // The pixbuf is a copy of the pixels, so the surface can go at once and the caller's image need
  // not outlive this call.
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_surface(surface, 0, 0, image.width, image.height);
  cairo_surface_destroy(surface);
  if (!pixbuf)
    return;
  gtk_window_set_icon(GTK_WINDOW(native_->window), pixbuf);
  // The window holds its own reference to the icon; this gives up ours.
  g_object_unref(pixbuf);
}

void Window::setIconFile(const std::string& path) {
  // A file that cannot be loaded removes the earlier icon instead of keeping it. The error's
  // details are not asked for.
  if (!gtk_window_set_icon_from_file(GTK_WINDOW(native_->window), path.c_str(), nullptr))
    clearIcon();
}

void Window::clearIcon() {
  gtk_window_set_icon(GTK_WINDOW(native_->window), nullptr);
}

void Window::setDeletable(bool deletable) {
  gtk_window_set_deletable(GTK_WINDOW(native_->window), deletable);
}

void Window::onCloseRequest(std::function<void()> handler) {
  native_->closeRequested = std::move(handler);
}

bool Window::addShortcut(const std::string& accelerator, std::function<void()> handler) {
  guint key = 0;
  GdkModifierType modifiers = static_cast<GdkModifierType>(0);
  gtk_accelerator_parse(accelerator.c_str(), &key, &modifiers);
  // The parser reports an unreadable accelerator as key 0. Nothing has been stored at this point,
  // so a refused shortcut leaves no trace.
  if (key == 0)
    return false;
  // One group serves all shortcuts of the window and is made with the first of them.
  if (!native_->shortcuts) {
    native_->shortcuts = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(native_->window), native_->shortcuts);
  }
  // Each handler has its own heap object because the closure keeps its address: when the vector
  // grows, it moves the pointers but not the functions they point at.
  native_->shortcutHandlers.push_back(std::make_unique<std::function<void()>>(std::move(handler)));
  GClosure* closure =
      g_cclosure_new(G_CALLBACK(&OnShortcut), native_->shortcutHandlers.back().get(), nullptr);
  gtk_accel_group_connect(native_->shortcuts, key, modifiers, GTK_ACCEL_VISIBLE, closure);
  return true;
}

void Window::setSkipTaskbarAndPager(bool skip) {
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(native_->window), skip);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(native_->window), skip);
  // Sent now rather than when the main loop next goes idle: a caller may end
  // the program next.
  gdk_display_flush(gtk_widget_get_display(native_->window));
}

bool Window::skipsTaskbar() const {
  return gtk_window_get_skip_taskbar_hint(GTK_WINDOW(native_->window));
}

bool Window::skipsPager() const {
  return gtk_window_get_skip_pager_hint(GTK_WINDOW(native_->window));
}

void Window::setDecorated(bool decorated) {
  gtk_window_set_decorated(GTK_WINDOW(native_->window), decorated);
}

bool Window::decorated() const {
  return gtk_window_get_decorated(GTK_WINDOW(native_->window));
}

void Window::refuseFullscreen() {
  // Set before the check, so later requests are undone in OnWindowState(). Leaving a fullscreen
  // state that already holds is not counted as a refusal.
  native_->refuseFullscreen = true;
  if (fullscreen())
    gtk_window_unfullscreen(GTK_WINDOW(native_->window));
}

bool Window::fullscreen() const {
  GdkWindow* window = gtk_widget_get_window(native_->window);
  return window && (gdk_window_get_state(window) & GDK_WINDOW_STATE_FULLSCREEN) != 0;
}

int Window::fullscreenRefusals() const {
  return native_->fullscreenRefusals;
}

void Window::addWindowButtons(std::function<void()> close, std::function<void()> minimize,
                              std::function<void()> zoom) {
  // A second call changes nothing, and its handlers are dropped.
  if (native_->buttonArea)
    return;
  // One style provider is made on first use, shared by every window and kept until the program
  // ends.
  static GtkCssProvider* style = [] {
    GtkCssProvider* made = gtk_css_provider_new();
    gtk_css_provider_load_from_data(made, kWindowButtonStyle, -1, nullptr);
    return made;
  }();
  native_->buttonArea = gtk_fixed_new();
  // With start alignment the area takes only its natural size in the corner; the default would
  // stretch it across the whole page.
  gtk_widget_set_halign(native_->buttonArea, GTK_ALIGN_START);
  gtk_widget_set_valign(native_->buttonArea, GTK_ALIGN_START);
  native_->buttonHandlers[0] = std::move(close);
  native_->buttonHandlers[1] = std::move(minimize);
  native_->buttonHandlers[2] = std::move(zoom);
  const char* names[3] = {"close", "minimize", "zoom"};
  for (int i = 0; i < 3; ++i) {
    GtkWidget* button = gtk_button_new();
    GtkStyleContext* context = gtk_widget_get_style_context(button);
    gtk_style_context_add_provider(context, GTK_STYLE_PROVIDER(style),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_style_context_add_class(context, "window-button");
    gtk_style_context_add_class(context, names[i]);
    gtk_widget_set_tooltip_text(button, names[i]);
    // A click on a button leaves the keyboard focus where it was.
    gtk_widget_set_can_focus(button, FALSE);
    g_signal_connect(button, "clicked", G_CALLBACK(&OnWindowButton), native_.get());
    // All three start on top of each other at the corner until placeWindowButton() moves them
    // apart.
    gtk_fixed_put(GTK_FIXED(native_->buttonArea), button, 0, 0);
    gtk_widget_show(button);
    native_->buttons[i] = button;
  }
  gtk_overlay_add_overlay(GTK_OVERLAY(native_->overlay), native_->buttonArea);
  gtk_widget_show(native_->buttonArea);
}

void Window::placeWindowButton(int index, int x, int bottom) {
  if (index < 0 || index > 2 || !native_->buttons[index])
    return;
  // The area places children by their top edge, so the button's natural height is subtracted: for
  // a button 14 high, bottom 20 gives y 6, while bottom 10 would give -4 and becomes 0.
  GtkRequisition natural{};
  gtk_widget_get_preferred_size(native_->buttons[index], nullptr, &natural);
  gtk_fixed_move(GTK_FIXED(native_->buttonArea), native_->buttons[index], std::max(x, 0),
                 std::max(bottom - natural.height, 0));
}

Rect Window::windowButtonFrame(int index) const {
  Rect frame;
  if (index < 0 || index > 2 || !native_->buttons[index] ||
      !gtk_widget_get_realized(native_->buttons[index]))
    return frame;
  GtkAllocation allocation{};
  gtk_widget_get_allocation(native_->buttons[index], &allocation);
  // The allocation's own x and y are not relative to the content, so only its size is used and the
  // position is translated into the overlay's coordinates.
  gtk_widget_translate_coordinates(native_->buttons[index], native_->overlay, 0, 0, &frame.x,
                                   &frame.y);
  frame.width = allocation.width;
  frame.height = allocation.height;
  return frame;
}

void Window::clickWindowButton(int index) {
  // Emits the same signal as a real click, so it takes the same way through OnWindowButton().
  if (index >= 0 && index <= 2 && native_->buttons[index])
    gtk_button_clicked(GTK_BUTTON(native_->buttons[index]));
}

void Window::onResize(std::function<void()> handler) {
  native_->resized = std::move(handler);
}

}  // namespace platform::web
