/*
 * Runs a modal GTK folder dialog and composes text to NFC. The request's predicate is used twice:
 * as a filter while the user browses, and again on the accepted path, since a filter only hides
 * entries. The dialog code runs on the main thread and hands its result back through a variable of
 * the waiting caller.
 */
#include "platform/web_view/folder_chooser.h"

#include <gtk/gtk.h>

#include "platform/web_view/main_thread.h"

namespace platform::web {
namespace {

struct FilterData {
  const std::function<bool(const std::string&)>* allowed;
};

gboolean Shown(const GtkFileFilterInfo* info, gpointer data) {
  const auto* filter = static_cast<const FilterData*>(data);
  // An entry without a filename gives the predicate nothing to test, so it stays visible.
  return info->filename == nullptr || (*filter->allowed)(info->filename);
}

std::vector<std::string> Chosen(GtkFileChooser* chooser) {
  std::vector<std::string> paths;
  GSList* names = gtk_file_chooser_get_filenames(chooser);
  for (GSList* name = names; name; name = name->next) {
    paths.emplace_back(static_cast<const char*>(name->data));
    // GTK hands over both the strings and the list, so each string is freed once copied.
    g_free(name->data);
  }
  g_slist_free(names);
  return paths;
}

std::vector<std::string> RunOnMainThread(const FolderChooserRequest& request) {
  GtkWidget* dialog = gtk_file_chooser_dialog_new(
      request.title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Cancel",
      GTK_RESPONSE_CANCEL, request.acceptLabel.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, FALSE);
  gtk_file_chooser_set_create_folders(chooser, TRUE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  gtk_file_chooser_set_current_folder(chooser, request.startFolder.c_str());
  // The filter keeps a bare pointer to this local, which must therefore outlive the dialog
  // destroyed below.
  FilterData filterData{&request.allowed};
  if (request.allowed) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_add_custom(filter, GTK_FILE_FILTER_FILENAME, Shown, &filterData, nullptr);
    gtk_file_chooser_set_filter(chooser, filter);
  }

  std::vector<std::string> chosen;
  for (;;) {
    if (gtk_dialog_run(GTK_DIALOG(dialog)) != GTK_RESPONSE_ACCEPT)
      break;
    chosen = Chosen(chooser);
    bool refused = false;
    for (const std::string& path : chosen)
      refused = refused || (request.allowed && !request.allowed(path));
    if (!refused)
      break;
    // Otherwise, cancelling after a refused choice would return the refused path.
    chosen.clear();
  }
  gtk_widget_destroy(dialog);
  return chosen;
}

}  // namespace

std::vector<std::string> RunFolderChooser(const FolderChooserRequest& request) {
  std::vector<std::string> chosen;
  MainThread::RunAndWait([&] { chosen = RunOnMainThread(request); });
  return chosen;
}

std::string PrecomposedText(const std::string& text) {
  gchar* composed =
      g_utf8_normalize(text.data(), static_cast<gssize>(text.size()), G_NORMALIZE_NFC);
  if (composed == nullptr)
    return text;
  std::string result(composed);
  g_free(composed);
  return result;
}

}  // namespace platform::web
