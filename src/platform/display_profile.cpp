#include "platform/display_profile.h"

// Xlib defines macros such as Status, None and Bool: it is included last and only here.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace halvesta::platform {

DisplayProfile main_display_profile() {
  DisplayProfile result;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return result;
  result.outcome = DisplayProfile::Outcome::NoProfile;
  const Atom atom = XInternAtom(display, "_ICC_PROFILE", True);
  if (atom != None) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, remaining = 0;
    unsigned char* data = nullptr;
    constexpr long kMaxLongs = 32 * 1024 * 1024 / 4;  // profiles are at most 32 MiB
    if (XGetWindowProperty(display, DefaultRootWindow(display), atom, 0, kMaxLongs, False, AnyPropertyType, &type,
                           &format, &items, &remaining, &data) == Success &&
        data && format == 8 && items > 0 && remaining == 0) {
      result.bytes.assign(reinterpret_cast<const char*>(data), items);
      result.outcome = DisplayProfile::Outcome::Ok;
    }
    if (data) XFree(data);
  }
  XCloseDisplay(display);
  return result;
}

}  // namespace halvesta::platform
