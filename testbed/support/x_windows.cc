#include "testbed/support/x_windows.h"

#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>

namespace testsupport {

namespace {

// A viewable top-level window of the program on the display.
struct TopLevel {
  xcb_window_t id = 0;
  std::string title;
};

xcb_atom_t Atom(xcb_connection_t* connection, const std::string& name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, name.size(), name.c_str()), nullptr);
  const xcb_atom_t value = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  free(reply);
  return value;
}

// The viewable top-level windows of process `pid` on the connection's display.
std::vector<TopLevel> TopLevelsOf(xcb_connection_t* connection, pid_t pid) {
  std::vector<TopLevel> found;
  const xcb_atom_t pidAtom = Atom(connection, "_NET_WM_PID");
  const xcb_atom_t nameAtom = Atom(connection, "_NET_WM_NAME");
  const xcb_atom_t utf8 = Atom(connection, "UTF8_STRING");
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
  xcb_query_tree_reply_t* tree =
      xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr);
  if (tree == nullptr)
    return found;
  xcb_window_t* children = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
    xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
        connection, xcb_get_window_attributes(connection, children[i]), nullptr);
    const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    free(attributes);
    xcb_get_property_reply_t* owner = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, children[i], pidAtom, XCB_ATOM_CARDINAL, 0, 1),
        nullptr);
    const bool ours =
        owner && xcb_get_property_value_length(owner) == 4 &&
        *static_cast<uint32_t*>(xcb_get_property_value(owner)) == static_cast<uint32_t>(pid);
    free(owner);
    if (!viewable || !ours)
      continue;
    TopLevel window{children[i], ""};
    xcb_get_property_reply_t* title = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, children[i], nameAtom, utf8, 0, 1024), nullptr);
    if (title != nullptr)
      window.title.assign(static_cast<const char*>(xcb_get_property_value(title)),
                          xcb_get_property_value_length(title));
    free(title);
    found.push_back(window);
  }
  free(tree);
  return found;
}

}  // namespace

std::vector<std::string> WindowTitles(const std::string& display, pid_t pid) {
  std::vector<std::string> titles;
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  if (!xcb_connection_has_error(connection)) {
    for (const TopLevel& window : TopLevelsOf(connection, pid))
      titles.push_back(window.title);
  }
  xcb_disconnect(connection);
  return titles;
}

bool CloseWindowsOf(const std::string& display, pid_t pid) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  bool sent = false;
  if (!xcb_connection_has_error(connection)) {
    const xcb_atom_t protocols = Atom(connection, "WM_PROTOCOLS");
    const xcb_atom_t deleteWindow = Atom(connection, "WM_DELETE_WINDOW");
    for (const TopLevel& window : TopLevelsOf(connection, pid)) {
      xcb_client_message_event_t event{};
      event.response_type = XCB_CLIENT_MESSAGE;
      event.format = 32;
      event.window = window.id;
      event.type = protocols;
      event.data.data32[0] = deleteWindow;
      event.data.data32[1] = XCB_CURRENT_TIME;
      xcb_send_event(connection, 0, window.id, XCB_EVENT_MASK_NO_EVENT,
                     reinterpret_cast<const char*>(&event));
      sent = true;
    }
    // Hanging up straight after a flush can lose the sends: on a loaded
    // machine the server dropped a client's requests it had not yet carried
    // out when the client's connection closed. A round trip first.
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
  }
  xcb_disconnect(connection);
  return sent;
}

}  // namespace testsupport
