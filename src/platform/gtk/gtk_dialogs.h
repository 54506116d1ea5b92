#pragma once
// System file, folder and save dialogs as GtkFileChooserNative, run on the GTK main thread
// while the calling worker waits for the answer.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gtk/gtk.h>

#include "platform/dialogs.h"

namespace halvesta::platform::gtk {

// The folder a folder chooser opens on, so that a typed path (Ctrl+L, the path, Enter) is taken,
// which GTK's own start, "Recent", does not: the folder last chosen in one while it is still a
// folder, else the home folder, else the root.
std::string chooser_start_folder(const std::optional<std::string>& last_chosen, const std::string& home);

class GtkDialogs : public Dialogs {
 public:
  // `parent` gives the window the dialog belongs to (may return nullptr).
  explicit GtkDialogs(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}
  // A folder chooser opens on `chooser_start_folder` of the folder last chosen here and the home folder.
  DialogAnswer show(const DialogRequest& request) override;

 private:
  std::function<GtkWindow*()> parent_;
  // The folder last chosen in a folder chooser; read and written on the main thread only.
  std::shared_ptr<std::optional<std::string>> last_folder_ = std::make_shared<std::optional<std::string>>();
};

}  // namespace halvesta::platform::gtk
