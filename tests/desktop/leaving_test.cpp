// Leaving the application keeps every key typed before it, whichever way it is left: decisions typed
// with no pause and the window closed, or "Quit" chosen on the status item, at once (the keys and the
// way out within the same few microseconds) are all in the store once the application has ended,
// however long the backlog of keys the page still has to work through; and the next start opens the
// project again on the photo the last key left in focus. Keys typed after an export has written its
// file land on the photos as well: the export's dialog does not come back over the grid.
#include <gtest/gtest.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <png.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "desktop/status_watcher.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace halvesta {
namespace {

namespace fs = std::filesystem;
using halvesta::testing::ChildProcess;
using halvesta::testing::FakeWatcher;
using halvesta::testing::read_file;
using halvesta::testing::TempDir;
using halvesta::testing::wait_for;
using namespace std::chrono_literals;

constexpr const char* kDemo = "demo-first-walk";

// The mapped top-level window of the application under the test display (the largest one).
Window app_window(Display* dpy) {
  Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr, found = 0;
  unsigned int n = 0;
  long best = 0;
  if (!XQueryTree(dpy, root, &root, &parent, &children, &n)) return 0;
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes a{};
    if (!XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable) continue;
    if (static_cast<long>(a.width) * a.height > best) best = static_cast<long>(a.width) * a.height, found = children[i];
  }
  if (children) XFree(children);
  return found;
}

// Where the first project card's cover is in a screenshot of the page: just above the card's
// body, the first row with a long run of the panel colour.
std::optional<std::pair<int, int>> first_cover(const fs::path& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, png.c_str())) return std::nullopt;
  image.format = PNG_FORMAT_RGB;
  std::vector<unsigned char> px(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, px.data(), 0, nullptr)) return std::nullopt;
  const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
  for (int y = 0; y < h; ++y) {
    int run = 0;
    for (int x = 0; x < w; ++x) {
      const unsigned char* p = &px[(static_cast<std::size_t>(y) * w + x) * 3];
      run = (p[0] == 0x17 && p[1] == 0x19 && p[2] == 0x1d) ? run + 1 : 0;
      if (run >= 300) return std::make_pair(x - run + 100, y - 60);
    }
  }
  return std::nullopt;
}

void key(Display* dpy, KeySym sym) {
  const KeyCode code = XKeysymToKeycode(dpy, sym);
  XTestFakeKeyEvent(dpy, code, True, CurrentTime);
  XTestFakeKeyEvent(dpy, code, False, CurrentTime);
}

// `text` typed key by key (letters, digits and "/._-"), with Shift where the key needs it.
void type(Display* dpy, const std::string& text) {
  const KeyCode shift = XKeysymToKeycode(dpy, XK_Shift_L);
  for (const char c : text) {
    const KeySym sym = c == '/' ? XK_slash : c == '.' ? XK_period : c == '-' ? XK_minus : c == '_' ? XK_underscore
                                                                                                  : static_cast<KeySym>(c);
    const KeyCode code = XKeysymToKeycode(dpy, sym);
    const bool shifted = XkbKeycodeToKeysym(dpy, code, 0, 0) != sym;
    if (shifted) XTestFakeKeyEvent(dpy, shift, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, True, CurrentTime);
    XTestFakeKeyEvent(dpy, code, False, CurrentTime);
    if (shifted) XTestFakeKeyEvent(dpy, shift, False, CurrentTime);
  }
}

// `sym` with Control held.
void control(Display* dpy, KeySym sym) {
  const KeyCode ctrl = XKeysymToKeycode(dpy, XK_Control_L);
  XTestFakeKeyEvent(dpy, ctrl, True, CurrentTime);
  key(dpy, sym);
  XTestFakeKeyEvent(dpy, ctrl, False, CurrentTime);
}

// A mapped top-level window of the display other than `main` (a dialog the application opened), or 0.
Window other_window(Display* dpy, Window main) {
  Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr, found = 0;
  unsigned int n = 0;
  if (!XQueryTree(dpy, root, &root, &parent, &children, &n)) return 0;
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes a{};
    if (children[i] == main || !XGetWindowAttributes(dpy, children[i], &a) || a.map_state != IsViewable || a.override_redirect) continue;
    if (a.width > 200 && a.height > 200) found = children[i];
  }
  if (children) XFree(children);
  return found;
}

// The window manager's close, as a title bar's × sends it.
void close_window(Display* dpy, Window w) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  e.xclient.data.l[1] = CurrentTime;
  XSendEvent(dpy, w, False, NoEventMask, &e);
}

// The demo project's photos in the store (id and status), read by the harness on the data root.
std::vector<std::pair<std::string, std::string>> photos(const TempDir& root) {
  const fs::path in = root / "read.jsonl", out = root / "read.out";
  std::ofstream(in) << R"({"id":1,"cmd":"get_project","args":{"projectId":")" << kDemo << R"(","compact":true}})" << "\n";
  const std::string cmd = "XDG_DATA_HOME='" + (root / "data").string() + "' '" HALVESTA_HEADLESS_PATH "' < '" +
                          in.string() + "' > '" + out.string() + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) return {};
  std::istringstream lines(read_file(out));
  for (std::string line; std::getline(lines, line);) {
    json::Value v = json::parse(line);
    if (!v.contains("resolve")) continue;
    std::vector<std::pair<std::string, std::string>> s;
    for (const auto& p : v["resolve"]["photos"]) s.emplace_back(p["id"].get<std::string>(), p["status"].get<std::string>());
    return s;
  }
  return {};
}

// The place the page kept for the demo project in its storage (the window's web view keeps it in an
// SQLite file of UTF-16 values), or "" when none is kept; nullopt when the file cannot be read now.
std::optional<std::string> read_kept_place(const fs::path& file) {
  sqlite3* db = nullptr;
  std::optional<std::string> text;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT value FROM ItemTable WHERE key = ?", -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, "halvesta.place.demo-first-walk", -1, SQLITE_STATIC);
      const int step = sqlite3_step(st);
      if (step == SQLITE_ROW) {
        text.emplace();
        const auto* bytes = static_cast<const char*>(sqlite3_column_blob(st, 0));
        const int n = sqlite3_column_bytes(st, 0);
        for (int i = 0; bytes && i + 1 < n; i += 2) text->push_back(bytes[i]);  // the place is ASCII JSON
      } else if (step == SQLITE_DONE) {
        text.emplace();
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return text;
}

// The web view's storage process ends after the application and may still hold its file (locked,
// or being made again) for a moment: the place is read once the file can be read, within a bound.
std::string kept_place(const TempDir& root) {
  const fs::path file = root / "data" / "app.corvalen.halvesta.studio" / "webview" / "localstorage" / "halvesta-app_localhost_0.localstorage";
  std::optional<std::string> text;
  EXPECT_TRUE(wait_for([&] { return (text = read_kept_place(file)).has_value(); }, 60s)) << file << " cannot be read";
  return text.value_or("");
}

// The photo in focus of that place, or "" when none is kept.
std::string kept_focus(const TempDir& root) {
  try {
    const json::Value place = json::parse(kept_place(root));
    return place.contains("activeId") && place["activeId"].is_string() ? place["activeId"].get<std::string>() : "";
  } catch (const std::exception&) {
    return "";
  }
}

// The ways out of the application a photographer takes.
enum class WayOut { kWindowClose, kStatusQuit };

struct Leaving {
  WayOut way;
  const char* name;
  int pairs;  // how many (X →) are typed right before the way out
  // Whether the wait for the page keeps its own bound (it ends only once the page stands still
  // for seconds), or is lengthened past anything a loaded machine could stall for.
  bool own_bound;
  // Whether the application is started again afterwards: it opens the project by itself.
  bool again = false;
  // Whether the project is exported first (a JSON document into the data root), the keys typed
  // once its file is written.
  bool export_first = false;
};

// `pairs` × (X →) typed on the demo project's grid, and the application left by `way` right after
// the last key: every decision is in the store once it has ended.
void keeps_every_decision_typed_before(const Leaving& leaving) {
  const WayOut way = leaving.way;
  Display* dpy = XOpenDisplay(nullptr);
  ASSERT_NE(dpy, nullptr);
  int event = 0, error = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(dpy, &event, &error, &major, &minor)) {
    XCloseDisplay(dpy);
    GTEST_SKIP() << "the test display has no XTEST extension";
  }
  // a desktop with a status-bar host, which shows the application's status item
  FakeWatcher watcher;
  ASSERT_TRUE(watcher.owned());
  TempDir root;
  fs::create_directories(root / "smoke");
  std::vector<std::string> env = {"XDG_DATA_HOME=" + (root / "data").string(),
                                  "XDG_CACHE_HOME=" + (root / "cache-home").string(),
                                  "HALVESTA_SMOKE_DIR=" + (root / "smoke").string()};
  // the way out waits for the page as long as it takes, so a decision is only ever missing by a fault
  if (!leaving.own_bound) env.push_back("HALVESTA_TEST_LEAVE_WAIT_SECONDS=600");
  ChildProcess app({HALVESTA_APP_PATH}, env, root / "app.err");
  const auto calls = [&root](const std::string& cmd) {
    return read_file(root / "smoke" / "calls.jsonl").find("\"cmd\":\"" + cmd + "\"") != std::string::npos;
  };
  ASSERT_TRUE(wait_for([&] { return calls("list_projects") && fs::exists(root / "smoke" / "window.png"); }, 120s))
      << read_file(root / "app.err");

  // The status item's "Quit" entry, as the status-bar host shows it.
  ASSERT_TRUE(wait_for([&] { return watcher.item().has_value(); }, 60s)) << read_file(root / "app.err");
  const auto [item_name, item_path] = *watcher.item();
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  GVariant* menu = testing::item_property(bus, item_name, item_path, "Menu");
  ASSERT_NE(menu, nullptr);
  const std::string menu_path = g_variant_get_string(menu, nullptr);
  g_variant_unref(menu);
  std::vector<std::pair<int, std::string>> entries;
  ASSERT_TRUE(wait_for([&] { return (entries = testing::menu_entries(bus, item_name, menu_path)).size() == 3; }, 20s));
  ASSERT_EQ(entries[2].second, "Quit Halvesta");

  // The demo project opened from its card on the project list.
  Window w = 0;
  std::optional<std::pair<int, int>> cover;
  ASSERT_TRUE(wait_for([&] { return (w = app_window(dpy)) != 0 && (cover = first_cover(root / "smoke" / "window.png")); }, 60s));
  int ox = 0, oy = 0;
  Window child = 0;
  XTranslateCoordinates(dpy, w, DefaultRootWindow(dpy), 0, 0, &ox, &oy, &child);
  XTestFakeMotionEvent(dpy, -1, ox + cover->first, oy + cover->second, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, True, CurrentTime);
  XTestFakeButtonEvent(dpy, 1, False, CurrentTime);
  XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
  XFlush(dpy);
  ASSERT_TRUE(wait_for([&] { return calls("get_project_window"); }, 60s)) << read_file(root / "smoke" / "calls.jsonl");

  if (leaving.export_first) {
    // The export dialog from the command palette (it opens once the dialog asks its estimate), its
    // "选择位置并导出" five Tabs in (×, the form, local paths, 取消, the button); in the save
    // dialog a path in the data root for the name.
    ASSERT_TRUE(wait_for(
        [&] {
          key(dpy, XK_Escape);
          control(dpy, XK_k);
          XSync(dpy, False);
          std::this_thread::sleep_for(300ms);
          type(dpy, "export");
          key(dpy, XK_Return);
          XFlush(dpy);
          return wait_for([&] { return calls("estimate_export"); }, 2s);
        },
        60s))
        << read_file(root / "smoke" / "calls.jsonl");
    Window chooser = 0;
    ASSERT_TRUE(wait_for(
        [&] {
          for (int i = 0; i < 5; ++i) key(dpy, XK_Tab);
          key(dpy, XK_Return);
          XFlush(dpy);
          return wait_for([&] { return (chooser = other_window(dpy, w)) != 0; }, 3s);
        },
        60s));
    const fs::path written = root / "export.json";
    XSetInputFocus(dpy, chooser, RevertToParent, CurrentTime);
    control(dpy, XK_a);
    type(dpy, written.string());
    key(dpy, XK_Return);
    XFlush(dpy);
    ASSERT_TRUE(wait_for([&] { return fs::exists(written) && calls("export_project"); }, 60s))
        << read_file(root / "smoke" / "calls.jsonl") << read_file(root / "app.err");
    XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
  }

  // The grid takes keys once a rating typed on it reaches the core; the focus then goes back to
  // the first photo (← stops there). Each try waits for its rating before the next is typed: keys
  // typed faster than a loaded machine lets the window take them in would only pile up before it.
  ASSERT_TRUE(wait_for(
      [&] {
        key(dpy, XK_Left);
        key(dpy, XK_1);
        XFlush(dpy);
        return wait_for([&] { return calls("execute_gui_command"); }, 2s);
      },
      180s))
      << read_file(root / "app.err");

  // the pairs from the first of the demo project's ten photos (the last one takes the rest), and
  // the application left right after the last key
  for (int i = 0; i < 12; ++i) key(dpy, XK_Left);
  for (int i = 0; i < leaving.pairs; ++i) {
    key(dpy, XK_x);
    key(dpy, XK_Right);
  }
  if (way == WayOut::kWindowClose) {
    close_window(dpy, w);
    XFlush(dpy);
  } else {
    // the display has handed the keys on (not necessarily to the page) before the menu is clicked
    XSync(dpy, False);
    testing::click_entry(bus, item_name, menu_path, entries[2].first);
  }
  XCloseDisplay(dpy);
  g_object_unref(bus);
  ASSERT_EQ(app.wait_exit(240s), 0) << read_file(root / "app.err");
  // every decision reached the command table and was answered before the application ended, after
  // the rating (or ratings) that showed the grid ready
  const std::string made = read_file(root / "smoke" / "calls.jsonl");
  std::size_t answered = 0;
  for (std::size_t at = 0; (at = made.find(R"("cmd":"execute_gui_command","ok":true)", at)) != std::string::npos; ++at) ++answered;
  EXPECT_GE(answered, static_cast<std::size_t>(leaving.pairs) + 1) << made;
  EXPECT_EQ(made.find(R"("cmd":"execute_gui_command","ok":false)"), std::string::npos) << made;
  // the first `pairs` photos rejected (all ten for a longer burst), and the focus kept on the photo
  // the last → went to
  const auto s = photos(root);
  ASSERT_EQ(s.size(), 10u);
  const std::size_t decided = std::min<std::size_t>(static_cast<std::size_t>(leaving.pairs), s.size());
  for (std::size_t i = 0; i < decided; ++i) EXPECT_EQ(s[i].second, "reject") << "photo " << i + 1;
  EXPECT_EQ(kept_focus(root), s[std::min(decided, s.size() - 1)].first) << kept_place(root);
  if (!leaving.again) return;

  // the next start opens the project it was left on, by itself
  fs::remove(root / "smoke" / "calls.jsonl");
  ChildProcess next({HALVESTA_APP_PATH}, env, root / "app.err");
  ASSERT_TRUE(wait_for([&] { return calls("get_project_window"); }, 120s)) << read_file(root / "smoke" / "calls.jsonl");
  EXPECT_NE(read_file(root / "smoke" / "calls.jsonl").find(R"("cmd":"get_project_window","ok":true)"), std::string::npos);
  Display* again = XOpenDisplay(nullptr);
  ASSERT_NE(again, nullptr);
  ASSERT_TRUE(wait_for([&] { return (w = app_window(again)) != 0; }, 60s));
  close_window(again, w);
  XCloseDisplay(again);
  ASSERT_EQ(next.wait_exit(240s), 0) << read_file(root / "app.err");
  EXPECT_EQ(kept_focus(root), s[decided].first) << kept_place(root) << "\n" << read_file(root / "app.err");
}

TEST(Leaving, KeepsEveryDecisionTypedRightBeforeTheWayOut) {
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    GTEST_SKIP() << "needs a display and a session bus (scripts/test.sh provides both)";
  }
  // the close behind a backlog the page takes seconds to work through, waited for by its own bound;
  // the Quit right behind a shorter one
  const Leaving ways[] = {{WayOut::kWindowClose, "the window's close behind 160 pairs", 160, true},
                          {WayOut::kStatusQuit, "the status item's Quit behind 30 pairs", 30, false}};
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    keeps_every_decision_typed_before(way);
    if (IsSkipped()) return;
  }
}

// A few pairs on the ten photos and the close in the same write: the decisions, the photo the last
// → moved to (not the last one decided) kept as the place, and the project opened there again.
TEST(Leaving, KeepsThePlaceTheLastKeyLeftAndOpensThereAgain) {
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    GTEST_SKIP() << "needs a display and a session bus (scripts/test.sh provides both)";
  }
  keeps_every_decision_typed_before({WayOut::kWindowClose, "the window's close behind 4 pairs", 4, true, true});
}

// An export written, then the keys: the rating that shows the grid ready, and 8 × (X →) on the ten
// photos, all land on the photos meant (the dialog would take them were it back over the grid).
TEST(Leaving, TakesTheKeysTypedAfterAnExportHasWrittenItsFile) {
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    GTEST_SKIP() << "needs a display and a session bus (scripts/test.sh provides both)";
  }
  Leaving after_export{WayOut::kWindowClose, "8 pairs after an export, then the window's close", 8, true};
  after_export.export_first = true;
  keeps_every_decision_typed_before(after_export);
}

}  // namespace
}  // namespace halvesta
