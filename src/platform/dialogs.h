#pragma once
// System file, folder and save dialogs. Calls block until the user answers, so the core calls
// them on a blocking worker; the GTK layer runs the chooser on the main thread and the headless
// harness answers from its input.
#include <optional>
#include <string>
#include <vector>

namespace halvesta::platform {

enum class DialogKind { OpenFile, OpenFiles, Folder, Save };

struct DialogFilter {
  std::string name;
  std::vector<std::string> extensions;  // without dots
};

struct DialogRequest {
  DialogKind kind = DialogKind::OpenFile;
  std::string title;
  std::vector<DialogFilter> filters;
  std::optional<std::string> default_name;
};

// The picked items (absolute local paths, or other URIs the caller must refuse), or nothing when
// the dialog was cancelled.
using DialogAnswer = std::optional<std::vector<std::string>>;

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual DialogAnswer show(const DialogRequest& request) = 0;
};

}  // namespace halvesta::platform
