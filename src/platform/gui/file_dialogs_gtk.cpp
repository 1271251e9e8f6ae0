// File dialogs through GTK's file chooser. GTK may only be used on the main
// thread: a request from another thread is carried there; the dialog is not
// modal and answers from its "response" signal, so nothing waits for it.

#include "platform/file_dialogs.hpp"
#include "platform/gui/file_dialogs_gtk.hpp"

#include "core/utf8.hpp"

#include <gtk/gtk.h>

#include <utility>

namespace pallex::platform::gui {
namespace {

struct Pending {
  FileDialogRequest request;
  FileDialogAnswer answer;
};

GtkWidget* build_dialog(const FileDialogRequest& r) {
  GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* title = "Open File";
  const char* accept = "_Open";
  if (r.kind == FileDialogKind::SaveFile) {
    action = GTK_FILE_CHOOSER_ACTION_SAVE;
    title = "Save File";
    accept = "_Save";
  } else if (r.kind == FileDialogKind::PickFolder) {
    action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    title = "Select Folder";
    accept = "_Select";
  }
  GtkWidget* dialog = gtk_file_chooser_dialog_new(title, nullptr, action, "_Cancel", GTK_RESPONSE_CANCEL, accept,
                                                  GTK_RESPONSE_ACCEPT, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (r.kind == FileDialogKind::SaveFile) {
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (r.default_name) gtk_file_chooser_set_current_name(chooser, r.default_name->c_str());
  }
  if (r.filter) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, r.filter->name.c_str());
    for (const auto& ext : r.filter->extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
  }
  return dialog;
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  std::optional<std::string> path;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      path = core::to_utf8_lossy(name);
      g_free(name);
    }
  }
  FileDialogAnswer answer = std::exchange(pending->answer, nullptr);
  gtk_widget_destroy(GTK_WIDGET(dialog));  // frees `pending`
  if (answer) answer(std::move(path));
}

// A dialog destroyed without a response (the program ends) drops its answer uncalled.
void on_destroy(GtkWidget*, gpointer data) { delete static_cast<Pending*>(data); }

gboolean show_on_main(gpointer data) {
  auto* pending = static_cast<Pending*>(data);
  GtkWidget* dialog = build_dialog(pending->request);
  // A closed window answers as a cancel (its response is "deleted").
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
  g_signal_connect(dialog, "destroy", G_CALLBACK(on_destroy), pending);
  gtk_widget_show(dialog);
  return G_SOURCE_REMOVE;
}

class GtkFileDialogs : public FileDialogProvider {
 public:
  void show(FileDialogRequest request, FileDialogAnswer answer) override {
    // Queued for the main loop even when no loop runs right now (g_main_context_invoke
    // would then run it on the calling thread, which GTK does not allow).
    g_idle_add(show_on_main, new Pending{std::move(request), std::move(answer)});
  }
};

}  // namespace

void install_gtk_file_dialogs() { set_file_dialog_provider(std::make_shared<GtkFileDialogs>()); }

}  // namespace pallex::platform::gui
