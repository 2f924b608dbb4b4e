/*
 * Finds a visible window of a given process on the X display, raises it and asks the window
 * manager to activate it. `Activate` walks the window tree from the first screen's root with
 * `Search`, which tests each window with `BelongsTo`, and then sends two requests whose errors it
 * collects at the end. One connection, opened in the constructor, serves all calls. Replies from
 * xcb are allocated with malloc, so each is held in a `Reply` that frees it.
 */
#include "platform/application_window.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

namespace platform {
namespace {

// Client windows sit at most this deep below the root (window-manager frames).
constexpr int kSearchDepth = 3;

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

// Null is fine: an empty `unique_ptr` does not call its deleter.
template <typename T>
Reply<T> Own(T* reply) {
  return Reply<T>(reply, &std::free);
}

// The 1 asks only for an atom that already exists. If no client has ever made `_NET_WM_PID`, no
// window can carry it and there is no need to search.
std::optional<xcb_atom_t> Atom(xcb_connection_t* connection, const char* name) {
  auto reply = Own(xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 1, static_cast<uint16_t>(strlen(name)), name),
      nullptr));
  if (!reply || reply->atom == XCB_ATOM_NONE)
    return std::nullopt;
  return reply->atom;
}

bool BelongsTo(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t pidAtom, pid_t pid) {
  auto property = Own(xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, window, pidAtom, XCB_ATOM_CARDINAL, 0, 1),
      nullptr));
  // One 32-bit item was asked for, so a proper value is exactly four bytes long.
  if (!property || property->format != 32 || xcb_get_property_value_length(property.get()) != 4)
    return false;
  uint32_t value;
  std::memcpy(&value, xcb_get_property_value(property.get()), sizeof value);
  if (value != static_cast<uint32_t>(pid))
    return false;
  auto attributes = Own(xcb_get_window_attributes_reply(
      connection, xcb_get_window_attributes(connection, window), nullptr));
  // Viewable means that the window and all its ancestors are mapped. It is asked last, so only
  // windows of the right process cost this second round trip.
  return attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
}

// The window itself (a client below the root) and the top-level window that
// holds it (itself, or a window manager's frame).
struct Found {
  xcb_window_t client = XCB_WINDOW_NONE;
  xcb_window_t topLevel = XCB_WINDOW_NONE;
};

std::optional<Found> Search(xcb_connection_t* connection, xcb_window_t parent, xcb_atom_t pidAtom,
                            pid_t pid, int depth, xcb_window_t topLevel) {
  auto tree = Own(xcb_query_tree_reply(connection, xcb_query_tree(connection, parent), nullptr));
  // A window may vanish during the search; its branch then yields nothing and the caller goes on
  // with the next sibling.
  if (!tree)
    return std::nullopt;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  const int count = xcb_query_tree_children_length(tree.get());
  // Topmost first: the window the user saw last is the one to bring back.
  for (int i = count - 1; i >= 0; --i) {
    // Below the root each child is its own top-level window; deeper calls keep the one they came
    // through. For root > frame F > client C the result is client C with top level F.
    const xcb_window_t top = topLevel == XCB_WINDOW_NONE ? children[i] : topLevel;
    if (BelongsTo(connection, children[i], pidAtom, pid))
      return Found{children[i], top};
    if (depth > 1) {
      if (auto found = Search(connection, children[i], pidAtom, pid, depth - 1, top))
        return found;
    }
  }
  return std::nullopt;
}

}  // namespace

struct WindowActivator::Connection {
  xcb_connection_t* xcb = nullptr;
};

WindowActivator::WindowActivator() : connection_(new Connection) {
  const char* display = std::getenv("DISPLAY");
  // Without DISPLAY the connection stays null. A failed connect does not return null but an object
  // in an error state, so `Activate` tests both.
  if (display && *display)
    connection_->xcb = xcb_connect(display, nullptr);
}

WindowActivator::~WindowActivator() {
  if (connection_->xcb)
    xcb_disconnect(connection_->xcb);
  delete connection_;
}

WindowActivation WindowActivator::Activate(pid_t pid) {
  xcb_connection_t* c = connection_->xcb;
  if (!c || xcb_connection_has_error(c))
    return WindowActivation::kNoWindow;
  const xcb_setup_t* setup = xcb_get_setup(c);
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
  std::optional<xcb_atom_t> pidAtom = Atom(c, "_NET_WM_PID");
  if (!screens.rem || !pidAtom)
    return WindowActivation::kNoWindow;
  const xcb_window_t root = screens.data->root;
  std::optional<Found> found = Search(c, root, *pidAtom, pid, kSearchDepth, XCB_WINDOW_NONE);
  if (!found)
    return WindowActivation::kNoWindow;

  const uint32_t above[] = {XCB_STACK_MODE_ABOVE};
  // Stacking order holds among siblings, so the top-level window is raised: raising a client
  // inside its frame would not lift the frame.
  xcb_void_cookie_t raised =
      xcb_configure_window_checked(c, found->topLevel, XCB_CONFIG_WINDOW_STACK_MODE, above);
  xcb_void_cookie_t asked{};
  // Without this atom no request is sent, `asked` stays zero and raising alone decides the result.
  if (std::optional<xcb_atom_t> active = Atom(c, "_NET_ACTIVE_WINDOW")) {
    xcb_client_message_event_t message{};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = found->client;
    message.type = *active;
    message.data.data32[0] = 2;  // asked by a pager: not subject to focus stealing rules
    message.data.data32[1] = XCB_CURRENT_TIME;
    // Sent to the root window with these masks, the message reaches the window manager, which
    // listens there.
    asked = xcb_send_event_checked(
        c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
        reinterpret_cast<const char*>(&message));
  }
  // Waits for the server's answer. Both requests are checked before the result is chosen, so no
  // error is left behind on the connection. Success means that the server accepted them, not that
  // the window manager acted.
  auto raiseError = Own(xcb_request_check(c, raised));
  auto askError =
      asked.sequence ? Own(xcb_request_check(c, asked)) : Own<xcb_generic_error_t>(nullptr);
  return raiseError || askError ? WindowActivation::kRefused : WindowActivation::kActivated;
}

}  // namespace platform
