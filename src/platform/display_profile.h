#pragma once
// The main display's ICC profile as the X server publishes it: the "_ICC_PROFILE" property of
// the default screen's root window (the colour-management convention of X11 desktops).
#include <string>

namespace halvesta::platform {

struct DisplayProfile {
  enum class Outcome { Ok, NoDisplay, NoProfile };
  Outcome outcome = Outcome::NoDisplay;
  std::string bytes;
};
// Asks the X server named by $DISPLAY on every call; nothing is cached.
DisplayProfile main_display_profile();

}  // namespace halvesta::platform
