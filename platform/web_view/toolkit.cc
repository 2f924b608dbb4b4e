/*
 * Ties GTK's start and main loop to the main-thread bookkeeping, and delivers Unix signals as
 * ordinary main loop callbacks.
 */
#include "platform/web_view/toolkit.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <utility>

#include "platform/web_view/main_thread.h"
#include "platform/web_view/web_context.h"

namespace platform::web {

bool InitializeToolkit() {
  if (!gtk_init_check(nullptr, nullptr))
    return false;
  // Only after the display has opened, so a failed start adopts no thread.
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

namespace {

gboolean OnSignal(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  // Keeps the source installed for the signal's next arrival.
  return G_SOURCE_CONTINUE;
}

void DeleteHandler(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

unsigned WatchSignal(int signalNumber, std::function<void()> handler) {
  GSource* source = g_unix_signal_source_new(signalNumber);
  if (!source)
    return 0;
  // The source owns the heap copy of the handler, and DeleteHandler frees it when the source is
  // destroyed.
  g_source_set_callback(source, &OnSignal, new std::function<void()>(std::move(handler)),
                        &DeleteHandler);
  const unsigned id = g_source_attach(source, nullptr);
  // The main context holds its own reference once the source is attached.
  g_source_unref(source);
  return id;
}

void StopWatchingSignal(unsigned id) {
  if (id != 0)
    g_source_remove(id);
}

void AcceptAllCookies() {
  webkit_cookie_manager_set_accept_policy(webkit_web_context_get_cookie_manager(SharedWebContext()),
                                          WEBKIT_COOKIE_POLICY_ACCEPT_ALWAYS);
}

}  // namespace platform::web
