#pragma once
// The status-bar item: the product mark as a black template icon, the tooltip "Halvesta" and a
// menu "Open Halvesta" / "Quit Halvesta", relabelled for the interface's language.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/app_host.h"
#include "platform/tray.h"

namespace halvesta::shell::status_menu {

inline constexpr std::string_view kItemId = "halvesta.status";
inline constexpr std::string_view kOpenId = "halvesta.status.open";
inline constexpr std::string_view kQuitId = "halvesta.status.quit";
// The rejection of "set_native_menu_locale" (a plain JSON string, not an error object).
inline constexpr std::string_view kLocaleFailure = "暂时无法更新应用菜单。";

struct Labels {
  std::string_view open;
  std::string_view quit;
};
// "zh", "ja" and "ko" exactly (whole text, case-sensitive); anything else is English.
Labels labels_for(std::string_view locale);

// The product mark resized to 44 × 44 (Lanczos, three lobes) with red, green and blue set to 0
// and alpha kept. Throws std::runtime_error when the PNG cannot be decoded.
platform::TrayIcon template_icon(std::string_view png);

class StatusMenu {
 public:
  // Builds the item and its menu. A desktop without a status-bar host gets no item: one line on
  // standard error, and start-up goes on. Other failures throw std::runtime_error.
  static std::shared_ptr<StatusMenu> install(platform::TrayHost& tray, platform::AppHost& app);

  // Relabels both entries; false when the item refused a label (the open entry may keep its new
  // label). Without an item there is nothing to relabel and it succeeds.
  bool set_locale(std::string_view locale);
  // The menu-event handler, by entry id.
  void on_event(std::string_view id);
  bool has_item() const { return item_ != nullptr; }

 private:
  explicit StatusMenu(platform::AppHost& app) : app_(app) {}
  platform::AppHost& app_;
  std::unique_ptr<platform::TrayItem> item_;
  std::mutex mutex_;
};

}  // namespace halvesta::shell::status_menu
