#include "platform/web_view/toolkit.h"

#include <gtk/gtk.h>

#include "platform/web_view/main_thread.h"

namespace platform::web {

bool InitializeToolkit() {
  if (!gtk_init_check(nullptr, nullptr))
    return false;
  MainThread::Adopt();
  return true;
}

void RunMainLoop() {
  gtk_main();
  MainThread::Close();
}

void QuitMainLoop() {
  gtk_main_quit();
}

}  // namespace platform::web
