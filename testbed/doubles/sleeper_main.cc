// Waits until it is killed; found by the tests through its executable's name
// (they copy it under a name of their own).
//
//   vandry-sleeper [--window]
//
// With --window it first shows a window on DISPLAY that names this process
// (_NET_WM_PID), as an application would.

#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

void ShowWindow() {
  xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
  if (int error = xcb_connection_has_error(connection)) {
    fprintf(stderr, "vandry-sleeper: no display (%d)\n", error);
    return;
  }
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
  xcb_window_t window = xcb_generate_id(connection);
  xcb_create_window(connection, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, 200, 100, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
  const char* name = "_NET_WM_PID";
  xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(strlen(name)), name),
      nullptr);
  if (atom) {
    const uint32_t pid = static_cast<uint32_t>(getpid());
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, window, atom->atom, XCB_ATOM_CARDINAL,
                        32, 1, &pid);
    free(atom);
  }
  xcb_map_window(connection, window);
  xcb_flush(connection);
  // The connection stays open: the window lives as long as the process.
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--window") == 0)
    ShowWindow();
  for (;;)
    pause();
}
