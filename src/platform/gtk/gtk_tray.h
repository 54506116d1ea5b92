#pragma once
// The status-bar item as an Ayatana AppIndicator. The item needs a StatusNotifier host on the
// session bus; `available` says whether one is there.
#include "platform/tray.h"

namespace halvesta::platform::gtk {

class GtkTray : public TrayHost {
 public:
  bool available() override;
  std::unique_ptr<TrayItem> create(const TrayItemSpec& spec, std::function<void(const std::string&)> on_event) override;
};

}  // namespace halvesta::platform::gtk
