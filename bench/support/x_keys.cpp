// Key to screen on an X display, the same for any program: each key is typed through XTest into the
// top-level window whose class names the program, and the screen is watched through XDamage until
// pixels differ from what they were before the key. Used by bench/window_keys.mjs:
//   bench_x_keys CLASS PACE_MS KEY...        (KEY an X keysym name: Right, x, k)
// Waits up to 60 s for the window, gives it the input focus, and before each key waits until the
// screen has been still for 150 ms (at most 5 s). Prints one JSON line a key:
//   {"key": "x", "first": ms, "last": ms}   first: the first changed pixels; last: the last change
//   before the screen was still again for 150 ms (or null when nothing changed within 2 s).
// PACE_MS "burst" types every key at once instead, then waits for the first change (at most 5 s) and
// until the screen has been still for 500 ms (at most 120 s): {"burst": keys, "settled": ms from
// the first key to the last change}.
// The KEY "close" is the window manager's close (WM_DELETE_WINDOW), sent at once without waiting
// for the screen: {"key": "close", "sentAt": ms since the epoch}, for the caller to time the end.
// In a burst every key and the close go to the X server in one write: the key codes and the atoms
// are looked up before the first key (a look-up is a round trip, which would send what came before
// it), and the one flush comes after the last request.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <strings.h>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
double since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// The largest viewable top-level window (or a child of one, as without a window manager) of `klass`.
Window find_window(Display* d, const char* klass) {
  Window root = DefaultRootWindow(d), parent, *children = nullptr;
  unsigned n = 0;
  Window best = 0;
  long best_area = 0;
  if (!XQueryTree(d, root, &root, &parent, &children, &n)) return 0;
  for (unsigned i = 0; i < n; ++i) {
    XClassHint hint{};
    if (!XGetClassHint(d, children[i], &hint)) continue;
    const bool match = (hint.res_class && strcasecmp(hint.res_class, klass) == 0) ||
                       (hint.res_name && strcasecmp(hint.res_name, klass) == 0);
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    XWindowAttributes a{};
    if (!match || !XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
    const long area = static_cast<long>(a.width) * a.height;
    if (area > best_area) best = children[i], best_area = area;
  }
  if (children) XFree(children);
  return best;
}

struct Watched {
  Display* d;
  Window root;
  int width, height;
  XImage* image = nullptr;

  void grab() {
    if (image) XDestroyImage(image);
    image = XGetImage(d, root, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap);
  }
  // Whether the pixels of `r` differ from the grabbed screen.
  bool differs(const XRectangle& r) const {
    const int x0 = std::max(0, static_cast<int>(r.x)), y0 = std::max(0, static_cast<int>(r.y));
    const int x1 = std::min(width, r.x + r.width), y1 = std::min(height, r.y + r.height);
    if (x1 <= x0 || y1 <= y0) return false;
    XImage* now = XGetImage(d, root, x0, y0, static_cast<unsigned>(x1 - x0), static_cast<unsigned>(y1 - y0), AllPlanes, ZPixmap);
    if (!now) return false;
    bool changed = false;
    for (int y = 0; y < y1 - y0 && !changed; ++y)
      for (int x = 0; x < x1 - x0; ++x)
        if (XGetPixel(now, x, y) != XGetPixel(image, x0 + x, y0 + y)) {
          changed = true;
          break;
        }
    XDestroyImage(now);
    return changed;
  }
};

// The damaged rectangles that arrive within `ms` (none when it passes quietly).
std::vector<XRectangle> damage_within(Display* d, int damage_event, Damage damage, double ms) {
  std::vector<XRectangle> rects;
  const auto start = Clock::now();
  while (rects.empty()) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == damage_event + XDamageNotify) rects.push_back(reinterpret_cast<XDamageNotifyEvent*>(&e)->area);
    }
    if (!rects.empty()) break;
    const double left = ms - since(start);
    if (left <= 0) break;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, static_cast<int>(left) + 1);
  }
  XDamageSubtract(d, damage, None, None);
  return rects;
}

// The window manager's close, as a title bar's button sends it, queued behind what was queued before
// it (the atoms were looked up before, so nothing is sent yet).
void queue_close(Display* d, Window w, Atom protocols, Atom delete_window) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = protocols;
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(delete_window);
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &e);
}

// Prints when the close was sent, for the caller to time the end.
void report_close() {
  const auto epoch = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::printf("{\"key\":\"close\",\"sentAt\":%.1f}\n", epoch);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: bench_x_keys CLASS PACE_MS KEY...\n");
    return 2;
  }
  // Xlib sends what it queued once its buffer (16 KiB) is full: a burst of 160 pairs is 640 requests
  // of 36 bytes, which a buffer of 256 KiB holds whole.
  setenv("XLIBBUFFERSIZE", "256", 1);
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "bench_x_keys: cannot open the display\n");
    return 1;
  }
  int event_base = 0, error_base = 0, damage_event = 0, damage_error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(d, &event_base, &error_base, &major, &minor) ||
      !XDamageQueryExtension(d, &damage_event, &damage_error)) {
    std::fprintf(stderr, "bench_x_keys: the display has no XTest or XDamage\n");
    return 1;
  }
  const bool burst = std::strcmp(argv[2], "burst") == 0;
  const double pace = burst ? 0 : std::stod(argv[2]);
  Window window = 0;
  for (auto start = Clock::now(); !(window = find_window(d, argv[1])) && since(start) < 60000;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  if (!window) {
    std::fprintf(stderr, "bench_x_keys: no window of class %s\n", argv[1]);
    return 1;
  }
  const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(d, "WM_DELETE_WINDOW", False);
  XRaiseWindow(d, window);
  XSetInputFocus(d, window, RevertToParent, CurrentTime);
  XSync(d, False);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  Watched screen{d, DefaultRootWindow(d), DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
  Damage damage = XDamageCreate(d, screen.root, XDamageReportRawRectangles);
  XSync(d, False);
  if (burst) {
    for (auto start = Clock::now(); since(start) < 5000;) {
      if (damage_within(d, damage_event, damage, 150).empty()) break;
    }
    std::vector<KeyCode> codes;  // 0 for the close
    for (int i = 3; i < argc; ++i) {
      if (std::strcmp(argv[i], "close") == 0) {
        codes.push_back(0);
        continue;
      }
      const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(argv[i]));
      if (!code) {
        std::fprintf(stderr, "bench_x_keys: no key for %s\n", argv[i]);
        return 1;
      }
      codes.push_back(code);
    }
    const auto pressed = Clock::now();
    int typed = 0;
    bool closed = false;
    for (const KeyCode code : codes) {
      if (!code) {
        queue_close(d, window, protocols, delete_window);
        closed = true;
        continue;
      }
      XTestFakeKeyEvent(d, code, True, CurrentTime);
      XTestFakeKeyEvent(d, code, False, CurrentTime);
      ++typed;
    }
    XFlush(d);
    if (closed) report_close();
    // the first change within 5 s, then every change until 500 ms pass without one
    double last = 0;
    for (bool any = false; since(pressed) < 120000; any = true) {
      if (damage_within(d, damage_event, damage, any ? 500 : 5000).empty()) break;
      last = since(pressed);
    }
    std::printf("{\"burst\":%d,\"settled\":%.1f}\n", typed, last);
    XDamageDestroy(d, damage);
    XCloseDisplay(d);
    return 0;
  }
  for (int i = 3; i < argc; ++i) {
    if (std::strcmp(argv[i], "close") == 0) {
      queue_close(d, window, protocols, delete_window);
      XFlush(d);
      report_close();
      continue;
    }
    const auto paced = Clock::now();
    // Still before the key: 150 ms without damage.
    for (auto start = Clock::now(); since(start) < 5000;) {
      if (damage_within(d, damage_event, damage, 150).empty()) break;
    }
    screen.grab();
    const KeySym sym = XStringToKeysym(argv[i]);
    const KeyCode code = XKeysymToKeycode(d, sym);
    if (!code) {
      std::fprintf(stderr, "bench_x_keys: no key for %s\n", argv[i]);
      return 1;
    }
    const auto pressed = Clock::now();
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    XFlush(d);
    std::optional<double> first, last;
    while (since(pressed) < 2000) {
      const double quiet = first ? 150 : 2000 - since(pressed);
      auto rects = damage_within(d, damage_event, damage, quiet);
      if (rects.empty()) break;
      bool changed = false;
      for (const auto& r : rects) changed = changed || screen.differs(r);
      if (!changed) continue;
      const double at = std::chrono::duration<double, std::milli>(Clock::now() - pressed).count();
      if (!first) first = at;
      last = at;
    }
    auto figure = [](const std::optional<double>& v) { return v ? std::to_string(*v) : std::string("null"); };
    std::printf("{\"key\":\"%s\",\"first\":%s,\"last\":%s}\n", argv[i], figure(first).c_str(), figure(last).c_str());
    std::fflush(stdout);
    const double rest = pace - since(paced);
    if (rest > 0) std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(rest));
  }
  XDamageDestroy(d, damage);
  if (screen.image) XDestroyImage(screen.image);
  XCloseDisplay(d);
  return 0;
}
