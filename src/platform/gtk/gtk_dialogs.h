#pragma once
// System file, folder and save dialogs as GtkFileChooserNative, run on the GTK main thread
// while the calling worker waits for the answer.
#include <functional>

#include <gtk/gtk.h>

#include "platform/dialogs.h"

namespace halvesta::platform::gtk {

class GtkDialogs : public Dialogs {
 public:
  // `parent` gives the window the dialog belongs to (may return nullptr).
  explicit GtkDialogs(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}
  DialogAnswer show(const DialogRequest& request) override;

 private:
  std::function<GtkWindow*()> parent_;
};

}  // namespace halvesta::platform::gtk
