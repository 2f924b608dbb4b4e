/*
 * Watches and drives the windows on an X display from outside the program that owns them. Apart
 * from the PNG writer, which works on a captured screen alone, the public functions open a
 * connection of their own, do one job and hang up, so nothing is shared between calls. Titles and
 * close requests both start from the same search for a process's windows, while clicks and typing
 * go through the XTEST extension and reach whatever is under the pointer or has the focus.
 * Failures come back as an empty result or false.
 */
#include "testbed/support/x_windows.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>

namespace testsupport {

namespace {

// A viewable top-level window of the program on the display.
struct TopLevel {
  xcb_window_t id = 0;
  // UTF-8 bytes as the window's owner set them; empty when it has set no such title.
  std::string title;
};

// Asks the server for the number behind an atom's name, creating the atom if it is new (the 0 is
// "only if exists"). Waits for the reply, so each call costs a round trip; XCB_ATOM_NONE when no
// reply comes.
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
  // Only the root's direct children are listed; windows nested deeper are not searched.
  xcb_query_tree_reply_t* tree =
      xcb_query_tree_reply(connection, xcb_query_tree(connection, root), nullptr);
  if (tree == nullptr)
    return found;
  xcb_window_t* children = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
    // A window can go between the tree query and this one. The reply is then null, and the window
    // counts as not viewable and is skipped.
    xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
        connection, xcb_get_window_attributes(connection, children[i]), nullptr);
    const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
    free(attributes);
    xcb_get_property_reply_t* owner = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, children[i], pidAtom, XCB_ATOM_CARDINAL, 0, 1),
        nullptr);
    // The length is checked before the value is read: a window without the property gives a reply
    // of length 0, with no number behind it. Four bytes are the single 32-bit value asked for.
    const bool ours =
        owner && xcb_get_property_value_length(owner) == 4 &&
        *static_cast<uint32_t*>(xcb_get_property_value(owner)) == static_cast<uint32_t>(pid);
    free(owner);
    if (!viewable || !ours)
      continue;
    TopLevel window{children[i], ""};
    // The 1024 counts 32-bit units, so at most 4096 bytes of title are fetched. A missing title
    // leaves the string empty, but the window is still reported.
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
  // xcb_connect returns an object even when it fails, so it is released on both paths.
  xcb_disconnect(connection);
  return titles;
}

// The result says that a request was sent, not that a window closed: the program may take its time
// or ask its user first. Callers have to wait for the windows to go.
bool CloseWindowsOf(const std::string& display, pid_t pid) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  bool sent = false;
  if (!xcb_connection_has_error(connection)) {
    const xcb_atom_t protocols = Atom(connection, "WM_PROTOCOLS");
    const xcb_atom_t deleteWindow = Atom(connection, "WM_DELETE_WINDOW");
    for (const TopLevel& window : TopLevelsOf(connection, pid)) {
      xcb_client_message_event_t event{};
      event.response_type = XCB_CLIENT_MESSAGE;
      // Tells the server that the data are 32-bit values, which it needs to swap bytes for a
      // client of the other byte order.
      event.format = 32;
      event.window = window.id;
      event.type = protocols;
      event.data.data32[0] = deleteWindow;
      event.data.data32[1] = XCB_CURRENT_TIME;
      // With an empty event mask the server delivers the event to the client that created the
      // window, whatever events that client selected.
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

Screen CaptureScreen(const std::string& display) {
  Screen screen;
  int number = 0;
  xcb_connection_t* connection = xcb_connect(display.c_str(), &number);
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return screen;
  }
  const xcb_setup_t* setup = xcb_get_setup(connection);
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < number && screens.rem > 0; ++i)
    xcb_screen_next(&screens);
  const xcb_screen_t* root = screens.data;
  // Only the common layout is read: 24 bits of colour in 32-bit pixels.
  int bitsPerPixel = 0;
  // The depth counts the bits that carry colour, not the space a pixel takes, so the server's
  // format list is searched for the size stored at the root's depth.
  for (xcb_format_iterator_t format = xcb_setup_pixmap_formats_iterator(setup); format.rem > 0;
       xcb_format_next(&format)) {
    if (format.data->depth == root->root_depth)
      bitsPerPixel = format.data->bits_per_pixel;
  }
  xcb_get_image_reply_t* image = nullptr;
  if (root->root_depth == 24 && bitsPerPixel == 32) {
    image =
        xcb_get_image_reply(connection,
                            xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, root->root, 0, 0,
                                          root->width_in_pixels, root->height_in_pixels, ~0u),
                            nullptr);
  }
  // For a screen of 1024x768 this is 786432 pixels, so the reply must hold at least 3145728 bytes.
  // A shorter or missing one leaves `screen` empty, since its size is set only after the check.
  const size_t count = static_cast<size_t>(root->width_in_pixels) * root->height_in_pixels;
  if (image != nullptr && static_cast<size_t>(xcb_get_image_data_length(image)) >= count * 4) {
    const uint8_t* data = xcb_get_image_data(image);
    const bool littleEndian = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
    screen.width = root->width_in_pixels;
    screen.height = root->height_in_pixels;
    screen.pixels.resize(count);
    for (size_t i = 0; i < count; ++i) {
      const uint8_t* p = data + i * 4;
      // The unused byte comes last in little-endian order and first in big-endian. Colour 0x112233
      // arrives as 33 22 11 00 or as 00 11 22 33, and both give the same value.
      screen.pixels[i] = littleEndian ? (uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0])
                                      : (uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]);
    }
  }
  free(image);
  xcb_disconnect(connection);
  return screen;
}

bool SavePng(const Screen& screen, const std::string& path) {
  if (screen.empty())
    return false;
  // Rows of RGB, each after its filter byte (none).
  std::string raw;
  // One filter byte and three colour bytes a pixel: a row 1024 pixels wide takes 3073 bytes.
  raw.reserve(static_cast<size_t>(screen.height) * (screen.width * 3 + 1));
  for (int y = 0; y < screen.height; ++y) {
    raw.push_back('\0');
    for (int x = 0; x < screen.width; ++x) {
      const uint32_t pixel = screen.at(x, y);
      raw.push_back(static_cast<char>(pixel >> 16));
      raw.push_back(static_cast<char>(pixel >> 8));
      raw.push_back(static_cast<char>(pixel));
    }
  }
  // `size` goes in as the room available, the worst case for this input, and comes out as the
  // bytes really written; the resize below cuts off the rest.
  uLongf size = compressBound(raw.size());
  std::string packed(size, '\0');
  if (compress(reinterpret_cast<Bytef*>(packed.data()), &size,
               reinterpret_cast<const Bytef*>(raw.data()), raw.size()) != Z_OK)
    return false;
  packed.resize(size);
  // PNG stores its numbers with the highest byte first, whatever the machine's order: 1024 becomes
  // 00 00 04 00.
  auto be32 = [](uint32_t value) {
    return std::string{static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                       static_cast<char>(value >> 8), static_cast<char>(value)};
  };
  std::ofstream out(path, std::ios::binary);
  // The length counts the data alone, while the checksum covers the type and the data. An empty
  // chunk therefore has length 0 but still a checksum over its four type letters.
  auto chunk = [&](const char* type, const std::string& data) {
    const std::string body = std::string(type, 4) + data;
    out << be32(static_cast<uint32_t>(data.size())) << body
        << be32(static_cast<uint32_t>(
               crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
  };
  out << "\x89PNG\r\n\x1a\n";
  // 8-bit RGB, no interlace.
  chunk("IHDR", be32(screen.width) + be32(screen.height) + std::string("\x08\x02\0\0\0", 5));
  chunk("IDAT", packed);
  chunk("IEND", "");
  // A file that could not be opened, or a write that failed, leaves the stream in a failed state,
  // so this one test after the flush covers every step above.
  return static_cast<bool>(out.flush());
}

bool ClickAt(const std::string& display, int x, int y) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  bool sent = false;
  if (!xcb_connection_has_error(connection)) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    // XTEST is an optional extension, so its version is asked first; no reply means no input can
    // be faked, and nothing is sent.
    xcb_test_get_version_reply_t* version =
        xcb_test_get_version_reply(connection, xcb_test_get_version(connection, 2, 2), nullptr);
    sent = version != nullptr;
    free(version);
    if (sent) {
      // The 0 after the event type makes the coordinates absolute on the root's screen. The move
      // must come first, because the press and release act where the pointer already is.
      xcb_test_fake_input(connection, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, root,
                          static_cast<int16_t>(x), static_cast<int16_t>(y), 0);
      xcb_test_fake_input(connection, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, root, 0, 0, 0);
      xcb_test_fake_input(connection, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, root, 0, 0, 0);
    }
    // A round trip before hanging up, as for the closes above.
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
  }
  xcb_disconnect(connection);
  return sent;
}

bool TypeText(const std::string& display, const std::string& text) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  bool typed = false;
  if (!xcb_connection_has_error(connection)) {
    const xcb_setup_t* setup = xcb_get_setup(connection);
    const xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;
    xcb_test_get_version_reply_t* version =
        xcb_test_get_version_reply(connection, xcb_test_get_version(connection, 2, 2), nullptr);
    // Both ends are valid keycodes, hence the 1: a range of 8 to 255 has 248 keys.
    const uint8_t count = setup->max_keycode - setup->min_keycode + 1;
    xcb_get_keyboard_mapping_reply_t* mapping =
        version ? xcb_get_keyboard_mapping_reply(
                      connection, xcb_get_keyboard_mapping(connection, setup->min_keycode, count),
                      nullptr)
                : nullptr;
    free(version);
    if (mapping != nullptr) {
      const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(mapping);
      const int perKey = mapping->keysyms_per_keycode;
      // The key that gives `keysym`, and whether it takes the shift key (the
      // symbol in the key's second column); 0 for none.
      auto keyFor = [&](xcb_keysym_t keysym, bool& shifted) -> xcb_keycode_t {
        // The table holds `perKey` symbols for each key in turn. With 7 a key, the shifted symbol
        // of entry 30 is at 30 * 7 + 1 = 211, and a lowest keycode of 8 makes that key 38. The
        // first match wins, and later columns are ignored because shift alone cannot reach them.
        for (int key = 0; key < count; ++key) {
          for (int column = 0; column < std::min(perKey, 2); ++column) {
            if (keysyms[key * perKey + column] == keysym) {
              shifted = column == 1;
              return static_cast<xcb_keycode_t>(setup->min_keycode + key);
            }
          }
        }
        // X keycodes start at 8, so 0 cannot be mistaken for a key.
        return 0;
      };
      bool unused = false;
      const xcb_keycode_t shift = keyFor(0xffe1, unused);  // Shift_L
      // Without a left shift key nothing is typed, not even text that needs no shift. With one, an
      // empty `text` counts as typed.
      typed = shift != 0;
      for (const char c : text) {
        // Printable ASCII is its own keysym; a tab and a newline are the
        // keys of their names.
        const xcb_keysym_t keysym = c == '\t'   ? 0xff09
                                    : c == '\n' ? 0xff0d
                                                : static_cast<uint8_t>(c);
        bool shifted = false;
        const xcb_keycode_t key = keyFor(keysym, shifted);
        if (key == 0 || !typed) {
          typed = false;
          break;
        }
        // Shift is held only around the one key, so "Ab" presses and releases it before the "b",
        // and no key is left down when a later character stops the loop.
        if (shifted)
          xcb_test_fake_input(connection, XCB_KEY_PRESS, shift, XCB_CURRENT_TIME, root, 0, 0, 0);
        xcb_test_fake_input(connection, XCB_KEY_PRESS, key, XCB_CURRENT_TIME, root, 0, 0, 0);
        xcb_test_fake_input(connection, XCB_KEY_RELEASE, key, XCB_CURRENT_TIME, root, 0, 0, 0);
        if (shifted)
          xcb_test_fake_input(connection, XCB_KEY_RELEASE, shift, XCB_CURRENT_TIME, root, 0, 0, 0);
      }
      free(mapping);
    }
    // The server handles a connection's requests in order, so this reply shows that it has dealt
    // with the key events queued before it.
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
  }
  xcb_disconnect(connection);
  return typed;
}

}  // namespace testsupport
