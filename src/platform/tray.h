#pragma once
// The status-bar item with its menu (the GTK layer uses an Ayatana AppIndicator).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace halvesta::platform {

struct TrayIcon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width × height × 4 bytes
};

struct TrayMenuEntry {
  std::string id;     // empty for a separator
  std::string label;  // empty for a separator
  bool enabled = true;
  bool separator() const { return id.empty(); }
};

struct TrayItemSpec {
  std::string id;
  std::string tooltip;
  std::optional<TrayIcon> icon;
  bool icon_is_template = false;
  bool menu_on_left_click = true;
  std::vector<TrayMenuEntry> menu;
};

class TrayItem {
 public:
  virtual ~TrayItem() = default;
  // Relabels the menu entry `id`; throws std::runtime_error with the system's text on failure.
  virtual void set_label(const std::string& id, const std::string& label) = 0;
};

class TrayHost {
 public:
  virtual ~TrayHost() = default;
  // Whether the desktop runs a status-bar host that can show the item.
  virtual bool available() = 0;
  // Builds the item; `on_event` receives the id of an activated entry (on the main thread).
  // Throws std::runtime_error with the system's text on failure.
  virtual std::unique_ptr<TrayItem> create(const TrayItemSpec& spec, std::function<void(const std::string&)> on_event) = 0;
};

}  // namespace halvesta::platform
