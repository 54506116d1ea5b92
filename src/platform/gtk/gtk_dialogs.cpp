/*
 * Turns a dialog request into a native chooser on the main thread and hands the answer back
 * through a promise. `show` allocates a `Pending`, queues the building of the chooser and waits on
 * the future; `on_response` fills the promise and frees the `Pending`. A folder accepted there is
 * kept in the store shared through `last_folder_`, from which `chooser_start_folder` picks the
 * next starting point.
 */
#include "platform/gtk/gtk_dialogs.h"

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>

#include "base/text.h"
#include "platform/gtk/main_thread.h"

namespace halvesta::platform::gtk {

namespace {

// Heap state of one open chooser: made by `show`, passed as the signal's user data and deleted by
// `on_response`, so `show` must not touch it once the work is queued.
struct Pending {
  std::promise<DialogAnswer> answer;
  GtkFileChooserNative* dialog = nullptr;
  // For a folder chooser, where its chosen folder is kept for the next one.
  std::shared_ptr<std::optional<std::string>> last_folder;
};

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  // Taking ownership here frees the state on return. Any response but accept sends the
  // default-constructed answer.
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  DialogAnswer answer;
  if (response == GTK_RESPONSE_ACCEPT) {
    std::vector<std::string> items;
    GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(dialog));
    for (GSList* f = files; f; f = f->next) {
      GFile* file = G_FILE(f->data);
      // A local path when there is one; otherwise the URI, which callers refuse.
      char* path = g_file_get_path(file);
      char* text = path ? path : g_file_get_uri(file);
      items.emplace_back(text ? text : "");
      g_free(text);
      g_object_unref(file);
    }
    g_slist_free(files);
    if (pending->last_folder && items.size() == 1 && std::filesystem::path(items.front()).is_absolute())
      *pending->last_folder = items.front();
    answer = std::move(items);
  }
  pending->answer.set_value(std::move(answer));
  g_object_unref(pending->dialog);
}

}  // namespace

std::string chooser_start_folder(const std::optional<std::string>& last_chosen, const std::string& home) {
  std::error_code ec;
  // With the `ec` overload a vanished or unreadable folder counts as no folder instead of
  // throwing.
  if (last_chosen && std::filesystem::is_directory(*last_chosen, ec)) return *last_chosen;
  if (!home.empty() && std::filesystem::is_directory(home, ec)) return home;
  return "/";
}

DialogAnswer GtkDialogs::show(const DialogRequest& request) {
  auto* pending = new Pending;
  // The future is taken before the work is queued, because a response may delete `pending` at any
  // time after that.
  auto future = pending->answer.get_future();
  run_on_main([this, request, pending] {
    GtkFileChooserAction action = GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* accept = "_Open";
    if (request.kind == DialogKind::Folder) {
      action = GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
      accept = "_Select";
    } else if (request.kind == DialogKind::Save) {
      action = GTK_FILE_CHOOSER_ACTION_SAVE;
      accept = "_Save";
    }
    GtkWindow* parent = parent_ ? parent_() : nullptr;
    pending->dialog = gtk_file_chooser_native_new(request.title.c_str(), parent, action, accept, "_Cancel");
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(pending->dialog);
    // Lets files without a local path be chosen, which is why `on_response` has its URI branch.
    gtk_file_chooser_set_local_only(chooser, FALSE);
    gtk_file_chooser_set_select_multiple(chooser, request.kind == DialogKind::OpenFiles);
    if (request.kind == DialogKind::Folder) {
      pending->last_folder = last_folder_;
      gtk_file_chooser_set_current_folder(chooser, chooser_start_folder(*last_folder_, g_get_home_dir()).c_str());
    }
    if (request.kind == DialogKind::Save) {
      // An export never replaces a file: the chooser offers no replace, the export refuses a name taken.
      gtk_file_chooser_set_do_overwrite_confirmation(chooser, FALSE);
      if (request.default_name) gtk_file_chooser_set_current_name(chooser, request.default_name->c_str());
    }
    for (const auto& f : request.filters) {
      GtkFileFilter* filter = gtk_file_filter_new();
      gtk_file_filter_set_name(filter, f.name.c_str());
      for (const auto& ext : f.extensions) {
        // Patterns are case-sensitive, so "png" is added as both "*.png" and "*.PNG".
        for (const auto& form : {base::to_lower_ascii(ext), upper(ext)}) {
          gtk_file_filter_add_pattern(filter, ("*." + form).c_str());
        }
      }
      gtk_file_chooser_add_filter(chooser, filter);  // takes the filter
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(pending->dialog), TRUE);
    g_signal_connect(pending->dialog, "response", G_CALLBACK(on_response), pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(pending->dialog));
  });
  // The chooser answers from the main loop: on the main thread itself, keep the loop turning.
  if (on_main_thread()) {
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) g_main_context_iteration(nullptr, TRUE);
  }
  return future.get();
}

}  // namespace halvesta::platform::gtk
