#include "shell/status_menu.h"

#include "shell/assets.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace halvesta::shell::status_menu {

Labels labels_for(std::string_view locale) {
  if (locale == "zh") return {"打开 Halvesta", "退出 Halvesta"};
  if (locale == "ja") return {"Halvesta を開く", "Halvesta を終了"};
  if (locale == "ko") return {"Halvesta 열기", "Halvesta 종료"};
  return {"Open Halvesta", "Quit Halvesta"};
}

namespace {

constexpr int kIconSize = 44;

double lanczos3(double x) {
  x = std::fabs(x);
  if (x < 1e-12) return 1.0;
  if (x >= 3.0) return 0.0;
  double px = std::numbers::pi * x;
  return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// One separable pass along rows (`horizontal`) or columns of a 4-channel float image.
std::vector<double> resample(const std::vector<double>& src, int sw, int sh, int dw, int dh, bool horizontal) {
  int from = horizontal ? sw : sh;
  int to = horizontal ? dw : dh;
  double scale = static_cast<double>(from) / to;
  double support = 3.0 * std::max(scale, 1.0);
  double filter_scale = std::max(scale, 1.0);
  std::vector<double> out(static_cast<std::size_t>(dw) * dh * 4, 0.0);
  for (int o = 0; o < to; ++o) {
    double center = (o + 0.5) * scale;
    int lo = std::max(0, static_cast<int>(std::floor(center - support)));
    int hi = std::min(from - 1, static_cast<int>(std::ceil(center + support)));
    std::vector<double> weights;
    double sum = 0;
    for (int i = lo; i <= hi; ++i) {
      double w = lanczos3((i + 0.5 - center) / filter_scale);
      weights.push_back(w);
      sum += w;
    }
    for (auto& w : weights) w /= sum;
    int lines = horizontal ? dh : dw;
    for (int line = 0; line < lines; ++line) {
      double acc[4] = {0, 0, 0, 0};
      for (int i = lo; i <= hi; ++i) {
        int x = horizontal ? i : line, y = horizontal ? line : i;
        const double* p = &src[(static_cast<std::size_t>(y) * sw + x) * 4];
        for (int c = 0; c < 4; ++c) acc[c] += weights[i - lo] * p[c];
      }
      int x = horizontal ? o : line, y = horizontal ? line : o;
      double* q = &out[(static_cast<std::size_t>(y) * dw + x) * 4];
      for (int c = 0; c < 4; ++c) q[c] = acc[c];
    }
  }
  return out;
}

}  // namespace

platform::TrayIcon template_icon(std::string_view png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    throw std::runtime_error(std::string("the status icon cannot be decoded: ") + image.message);
  }
  image.format = PNG_FORMAT_RGBA;
  std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    throw std::runtime_error("the status icon cannot be decoded: " + message);
  }
  int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
  std::vector<double> src(pixels.begin(), pixels.end());
  auto rows = resample(src, w, h, kIconSize, h, true);
  auto done = resample(rows, kIconSize, h, kIconSize, kIconSize, false);
  platform::TrayIcon icon{kIconSize, kIconSize, std::vector<std::uint8_t>(done.size())};
  for (std::size_t i = 0; i < done.size(); ++i) {
    // A black silhouette: colour channels 0, alpha from the resized mark.
    icon.rgba[i] = i % 4 == 3 ? static_cast<std::uint8_t>(std::clamp(std::lround(done[i]), 0L, 255L)) : 0;
  }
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
  if (!tray.available()) {
    std::cerr << "Halvesta: no status-bar host on this desktop; starting without the status item\n";
    return menu;
  }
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
