#pragma once
// The running application as the shell sees it: its one window and the process. The GTK layer
// implements it; tests use a fake. Window calls run on the main thread.
#include <string>
#include <string_view>

#include "base/json.h"

namespace halvesta::platform {

class AppHost {
 public:
  virtual ~AppHost() = default;
  // Unhides the application; throws std::runtime_error with the system's text on failure.
  virtual void show_application() = 0;
  virtual bool has_window(std::string_view label) = 0;
  // Each throws std::runtime_error with the system's text on failure.
  virtual void unminimize_window(std::string_view label) = 0;
  virtual void show_window(std::string_view label) = 0;
  virtual void focus_window(std::string_view label) = 0;
  // Ends the event loop once the page has sent the edits it keeps (bounded), as a close of the
  // window does; the process then exits with `code`.
  virtual void exit(int code) = 0;
  // Ends this instance as `exit(0)` does and starts a new one as it ends.
  virtual void restart() = 0;
  // The framework's read-only window and web-view queries ("title", "inner_size", …) and the
  // maximize toggle; throws std::runtime_error for a command it does not provide.
  virtual json::Value window_command(std::string_view command, const json::Value& args) = 0;
};

}  // namespace halvesta::platform
