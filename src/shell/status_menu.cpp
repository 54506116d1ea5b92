/*
 * Puts an item with an open and a quit entry into the desktop's status bar and acts on clicks on
 * it. Installing builds the labels, icon and item and gives the tray a callback that leads to
 * on_event, while set_locale later renames the entries of that same item. The id constants tie
 * these steps together, naming an entry when it is created, relabelled and clicked.
 */
#include "shell/status_menu.h"

#include "shell/assets.h"

#include <iostream>
#include <stdexcept>
#include <vector>

#include "platform/image_codecs.h"
#include "platform/pixel_ops.h"

namespace halvesta::shell::status_menu {

Labels labels_for(std::string_view locale) {
  if (locale == "zh") return {"打开 Halvesta", "退出 Halvesta"};
  if (locale == "ja") return {"Halvesta を開く", "Halvesta を終了"};
  if (locale == "ko") return {"Halvesta 열기", "Halvesta 종료"};
  return {"Open Halvesta", "Quit Halvesta"};
}

namespace {

constexpr std::uint32_t kIconSize = 44;

}  // namespace

platform::TrayIcon template_icon(std::string_view png) {
  platform::Image mark;
  try {
    // Converted to RGBA before the resize, so the loop below can count on four bytes per pixel
    // with alpha at offset 3.
    mark = platform::resize(
        platform::to_rgba8(platform::decode_image(png, platform::ImageFormat::Png, platform::DecodeLimits{})),
        kIconSize, kIconSize, platform::Filter::Lanczos3);
  } catch (const platform::CodecError& e) {
    throw std::runtime_error(std::string("the status icon cannot be decoded: ") + e.what());
  }
  platform::TrayIcon icon{static_cast<int>(kIconSize), static_cast<int>(kIconSize), std::move(mark.data)};
  // A black silhouette: colour channels 0, alpha from the resized mark.
  for (std::size_t i = 0; i < icon.rgba.size(); ++i)
    if (i % 4 != 3) icon.rgba[i] = 0;
  return icon;
}

std::shared_ptr<StatusMenu> StatusMenu::install(platform::TrayHost& tray, platform::AppHost& app) {
  std::shared_ptr<StatusMenu> menu(new StatusMenu(app));
  auto labels = labels_for("");
  platform::TrayItemSpec spec;
  spec.id = kItemId;
  spec.menu = {{std::string(kOpenId), std::string(labels.open), true}, {}, {std::string(kQuitId), std::string(labels.quit), true}};
  spec.icon = template_icon(assets::status_mark_png());
  spec.tooltip = "Halvesta";
  spec.icon_is_template = true;
  spec.menu_on_left_click = true;
  // Tested only after the icon is made, so a mark that cannot be decoded throws even on a desktop
  // without a host.
  if (!tray.available()) {
    std::cerr << "Halvesta: no status-bar host on this desktop; starting without the status item\n";
    return menu;
  }
  // The menu owns the item and the item's callback refers back to the menu: a shared pointer here
  // would keep both alive forever. A click after the menu is gone does nothing.
  std::weak_ptr<StatusMenu> weak = menu;
  menu->item_ = tray.create(spec, [weak](const std::string& id) {
    if (auto m = weak.lock()) m->on_event(id);
  });
  return menu;
}

bool StatusMenu::set_locale(std::string_view locale) {
  auto labels = labels_for(locale);
  std::lock_guard lock(mutex_);
  if (!item_) return true;
  try {
    item_->set_label(std::string(kOpenId), std::string(labels.open));
    item_->set_label(std::string(kQuitId), std::string(labels.quit));
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void StatusMenu::on_event(std::string_view id) {
  if (id == kOpenId) {
    // Failures end here as a line on standard error, so none of them escapes into the tray's
    // callback.
    try {
      app_.show_application();
      if (!app_.has_window("main")) return;
      app_.unminimize_window("main");
      app_.show_window("main");
      app_.focus_window("main");
    } catch (const std::exception& e) {
      std::cerr << "无法打开 Halvesta 窗口：" << e.what() << "\n";
    }
  } else if (id == kQuitId) {
    app_.exit(0);
  }
}

}  // namespace halvesta::shell::status_menu
