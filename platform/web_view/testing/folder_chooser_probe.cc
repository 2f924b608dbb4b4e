/*
 * Finds the folder chooser among this process's GTK toplevel windows, then reads its state or
 * drives it through GTK calls. Each entry point searches afresh, so no dialog pointer is kept
 * between calls.
 */
#include "platform/web_view/testing/folder_chooser_probe.h"

#include <gtk/gtk.h>

namespace testsupport {
namespace {

// The widget is borrowed, and with several choosers mapped the last one in GTK's list wins.
GtkWidget* MappedChooser() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* window = windows; window; window = window->next) {
    auto* widget = static_cast<GtkWidget*>(window->data);
    if (GTK_IS_FILE_CHOOSER_DIALOG(widget) && gtk_widget_get_mapped(widget))
      found = widget;
  }
  g_list_free(windows);
  return found;
}

// Takes over a string GLib allocated and frees it; null becomes an empty string.
std::string Owned(gchar* text) {
  std::string result = text ? text : "";
  g_free(text);
  return result;
}

}  // namespace

std::optional<ShownFolderChooser> ShownChooser() {
  GtkWidget* dialog = MappedChooser();
  if (!dialog)
    return std::nullopt;
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  ShownFolderChooser shown;
  // This string belongs to the window and must not be freed, unlike the folder below.
  const gchar* title = gtk_window_get_title(GTK_WINDOW(dialog));
  shown.title = title ? title : "";
  shown.currentFolder = Owned(gtk_file_chooser_get_current_folder(chooser));
  shown.selectsFolders =
      gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
  shown.createsFolders = gtk_file_chooser_get_create_folders(chooser);
  shown.selectsMultiple = gtk_file_chooser_get_select_multiple(chooser);
  return shown;
}

bool CancelChooser() {
  GtkWidget* dialog = MappedChooser();
  if (!dialog)
    return false;
  // The response signal is emitted synchronously, so its handlers have run when this returns.
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  return true;
}

bool GoToFolderInChooser(const std::string& folder) {
  GtkWidget* dialog = MappedChooser();
  if (!dialog)
    return false;
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_unselect_all(chooser);
  return gtk_file_chooser_set_current_folder(chooser, folder.c_str());
}

bool AcceptChooser() {
  GtkWidget* dialog = MappedChooser();
  if (!dialog)
    return false;
  // A selection left standing would be accepted in place of the current folder.
  gtk_file_chooser_unselect_all(GTK_FILE_CHOOSER(dialog));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  return true;
}

}  // namespace testsupport
