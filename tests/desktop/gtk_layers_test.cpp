/*
 * Exercises the GTK desktop layer against real GLib and GTK: opening addresses, spotting a
 * status-bar host, the desktop entry, and file dialogs. The first three tests need no display,
 * while the dialog tests skip their on-screen parts without one. Those run `show()` on a worker
 * while the test thread, acting as GTK's main thread, keeps the main loop turning with
 * `pump_until`, finds the chooser with `find_chooser`, and answers it as a user would. Environment
 * variables are set for the whole process and are not put back, so they outlive the test that sets
 * them.
 */
#include <gtest/gtest.h>

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/gtk/gtk_browser.h"
#include "platform/gtk/gtk_dialogs.h"
#include "platform/gtk/gtk_tray.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace halvesta::platform::gtk {
namespace {

namespace fs = std::filesystem;
using halvesta::testing::read_file;
using halvesta::testing::TempDir;

// The default https handler is a recording script, so the test sees exactly what the browser
// would receive.
TEST(GtkBrowser, HandsTheAddressToTheDefaultHandlerAsOneArgument) {
  TempDir root;
  fs::create_directories(root / "data" / "applications");
  fs::create_directories(root / "config");
  // The script writes the argument count, then each argument on its own line. It writes to a
  // `.tmp` name and renames it, so the polling below can't read a half-written record once
  // `opened` exists.
  const fs::path script = root / "browser.sh";
  const fs::path record = root / "opened";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << record.string() << ".tmp' && mv '"
                        << record.string() << ".tmp' '" << record.string() << "'\n";
  // The stream creates the script without execute permission, and the desktop entry's Exec runs it
  // directly.
  fs::permissions(script, fs::perms::owner_all);
  std::ofstream(root / "data" / "applications" / "recording-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/https;\n";
  std::ofstream(root / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=recording-browser.desktop\n";
  // GLib caches its user directories the first time it looks them up, so both variables have to be
  // in place before the browser makes its first lookup.
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);

  GtkBrowser browser;
  const fs::path marker = root / "pwned";
  // Shell syntax in an address stays text: no shell ever sees it.
  const std::string url = "https://corvalen.app/a;$(touch${IFS}" + marker.string() + ")&b=`id`#x";
  ASSERT_TRUE(browser.open(url));
  // The handler runs as a separate process, so its record turns up some time after `open` returns;
  // 600 rounds of 100 ms allow it about a minute.
  for (int i = 0; i < 600 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(read_file(record), "1\n" + url + "\n");
  EXPECT_FALSE(fs::exists(marker));

  // With the first record gone, one found at the end could only come from an address in the list
  // below.
  fs::remove(record);
  // Plain http is refused even for a host that was accepted over https, and `--help` stands for
  // text a handler could take as an option.
  for (const char* refused : {"file:///etc/passwd", "http://corvalen.app/", "javascript:alert(1)", "--help"}) {
    EXPECT_FALSE(browser.open(refused)) << refused;
  }
  // Absence can't be polled for, so a handler launched by mistake gets 300 ms to leave its record.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(record));
}

TEST(GtkTray, AStatusBarHostIsOnlySeenWhenItsWatcherIsOnTheBus) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) GTEST_SKIP() << "needs a session bus";
  GtkTray tray;
  // Holds only on a session bus where no real status-bar host already owns the watcher name.
  EXPECT_FALSE(tray.available());
  // Owning the name completes asynchronously and no callbacks are given, so the loop below watches
  // the tray's own answer instead.
  guint owner = g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                             nullptr, nullptr, nullptr, nullptr);
  bool seen = false;
  // The assignment inside the condition keeps the last answer for the check after the loop. Each
  // round dispatches pending main-context work without blocking, then sleeps 20 ms, so the wait is
  // bounded at about 60 seconds.
  for (int i = 0; i < 3000 && !(seen = tray.available()); ++i) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(seen);
  g_bus_unown_name(owner);
  g_object_unref(bus);
}

// The desktop entry registers the application for "halvesta:" links, passing each link as one
// argument of a new launch (which hands it to the running instance).
TEST(DesktopEntry, RegistersTheLinkScheme) {
  const fs::path entry = fs::path(HALVESTA_SOURCE_DIR) / "src" / "app" / "app.corvalen.halvesta.studio.desktop";
  // An entry whose program is not on the search path is not offered at all.
  setenv("PATH", (fs::path(HALVESTA_APP_PATH).parent_path().string() + ":" + std::getenv("PATH")).c_str(), 1);
  // Loading by file name reads the entry straight from the source tree, so it needn't be
  // installed.
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  ASSERT_NE(info, nullptr);
  EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info)), "Halvesta");
  // True because of the `%u` in Exec, the field code for a single URL; without a URL or file code,
  // GLib would report that the program takes no links.
  EXPECT_TRUE(g_app_info_supports_uris(G_APP_INFO(info)));
  EXPECT_STREQ(g_app_info_get_commandline(G_APP_INFO(info)), "halvesta %u");
  const char* const* types = g_app_info_get_supported_types(G_APP_INFO(info));
  ASSERT_NE(types, nullptr);
  EXPECT_TRUE(g_strv_contains(types, "x-scheme-handler/halvesta"));
  g_object_unref(info);
}

// The chooser GtkFileChooserNative shows when no portal is used.
GtkDialog* find_chooser() {
  GtkDialog* found = nullptr;
  // The caller owns the returned list but not the windows in it, so only the list is freed. If
  // several choosers are visible the last one listed wins, and null means none is up yet, which
  // callers poll for.
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w; w = w->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) found = GTK_DIALOG(w->data);
  }
  g_list_free(all);
  return found;
}

// The first widget below `root` (itself included) that `is` holds for, depth first.
GtkWidget* find_widget(GtkWidget* root, bool (*is)(GtkWidget*)) {
  if (is(root)) return root;
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  // Here too the list belongs to the caller and the widgets to their container. The loop stops at
  // the first hit, so later siblings aren't searched.
  GList* children = gtk_container_get_children(GTK_CONTAINER(root));
  GtkWidget* found = nullptr;
  for (GList* c = children; c && !found; c = c->next) found = find_widget(GTK_WIDGET(c->data), is);
  g_list_free(children);
  return found;
}

// Runs the main loop on the calling thread until `done` holds, for 6000 rounds of 10 ms, about a
// minute plus dispatch time. It returns nothing on timeout, so callers check the condition again
// afterwards. `done` is called repeatedly and may act as well as test, as the choices below do.
void pump_until(const std::function<bool()>& done) {
  for (int i = 0; i < 6000 && !done(); ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(GtkDialogs, AWorkerWaitsForTheAnswerGivenOnTheMainThread) {
  if (!std::getenv("DISPLAY") || !gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "needs a display";
  // With a portal the chooser would live in another process, where `find_chooser` can't see it.
  g_unsetenv("GTK_USE_PORTAL");
  TempDir root;
  std::ofstream(root / "IMG_1.jpg") << "x";
  GtkDialogs dialogs([] { return static_cast<GtkWindow*>(nullptr); });

  struct Case {
    DialogRequest request;
    std::function<bool(GtkFileChooser*)> choose;  // makes the choice, true once the chooser shows it; nullptr: cancel
    DialogAnswer expected;
  };
  const std::string folder = root.path().string();
  const Case cases[] = {
      {{DialogKind::OpenFile, "导入照片", {{"照片", {"jpg", "png"}}}, std::nullopt},
       [&](GtkFileChooser* c) {
         // The chooser loads folders asynchronously, so the selection may not show at once.
         // `pump_until` calls this again each round, setting the file anew until the chooser
         // reports the same path back.
         gtk_file_chooser_set_filename(c, (root / "IMG_1.jpg").c_str());
         gchar* name = gtk_file_chooser_get_filename(c);
         bool shown = name && (root / "IMG_1.jpg").string() == name;
         g_free(name);
         return shown;
       },
       std::vector<std::string>{(root / "IMG_1.jpg").string()}},
      {{DialogKind::Save, "导出项目", {}, std::string("corvalen-p1.json")},
       [&](GtkFileChooser* c) {
         // The suggested name has to be there before the folder is changed; the expected answer
         // joins that untouched name to the new folder.
         gchar* name = gtk_file_chooser_get_current_name(c);
         EXPECT_STREQ(name, "corvalen-p1.json");
         g_free(name);
         gtk_file_chooser_set_current_folder(c, folder.c_str());
         gchar* current = gtk_file_chooser_get_current_folder(c);
         bool shown = current && folder == current;
         g_free(current);
         return shown;
       },
       std::vector<std::string>{(root / "corvalen-p1.json").string()}},
      {{DialogKind::Folder, "选择文件夹", {}, std::nullopt}, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    // `show` blocks until the dialog is answered, so it runs on its own thread while this one
    // serves GTK.
    auto answer = std::async(std::launch::async, [&] { return dialogs.show(c.request); });
    GtkDialog* chooser = nullptr;
    pump_until([&] { return (chooser = find_chooser()) != nullptr; });
    ASSERT_NE(chooser, nullptr) << c.request.title;
    EXPECT_EQ(gtk_window_get_title(GTK_WINDOW(chooser)), c.request.title);
    GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(chooser));
    EXPECT_EQ(g_slist_length(filters), c.request.filters.size());
    g_slist_free(filters);
    if (c.choose) pump_until([&] { return c.choose(GTK_FILE_CHOOSER(chooser)); });
    // Stands in for the click on a button: a case without `choose` cancels, and its expected
    // answer is `nullopt`.
    gtk_dialog_response(chooser, c.choose ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
    // A zero wait merely polls the future. Blocking on it here would stop the main loop that the
    // dialog is served from.
    pump_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready) << c.request.title;
    EXPECT_EQ(answer.get(), c.expected) << c.request.title;
  }
}

// A folder chooser opens on a folder, never on GTK's "Recent" (where a typed path is not taken):
// the folder last chosen while it is one, else the home folder, else the root.
TEST(GtkDialogs, AFolderChooserStartsOnTheLastChosenFolderElseHome) {
  TempDir root;
  const fs::path home = root / "home";
  const fs::path chosen = root / "chosen";
  fs::create_directories(home);
  fs::create_directories(chosen);
  std::ofstream(root / "file") << "x";
  struct Case {
    std::optional<std::string> last;
    std::string home, start;
  };
  // The last folder counts only while it is a directory: `gone` doesn't exist and `file` is a
  // regular file, so both fall back to home. A missing or empty home in turn gives `/`.
  for (const Case& c : std::vector<Case>{{std::nullopt, home, home},
                                         {chosen.string(), home, chosen},
                                         {(root / "gone").string(), home, home},
                                         {(root / "file").string(), home, home},
                                         {std::nullopt, (root / "no-home").string(), "/"},
                                         {std::nullopt, "", "/"}})
    EXPECT_EQ(chooser_start_folder(c.last, c.home), c.start) << c.last.value_or("(none)") << " " << c.home;

  // The window's chooser itself: on the home folder first, then on the folder chosen in it.
  if (!std::getenv("DISPLAY") || !gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "needs a display";
  g_unsetenv("GTK_USE_PORTAL");
  // One object serves both rounds below, since the second expects it to remember the folder chosen
  // in the first.
  GtkDialogs dialogs([] { return static_cast<GtkWindow*>(nullptr); });
  const DialogRequest folder{DialogKind::Folder, "选择导出的父文件夹（将在其中新建文件夹）", {}, std::nullopt};
  const auto current = [](GtkFileChooser* c) {
    gchar* now = gtk_file_chooser_get_current_folder(c);
    std::string out = now ? now : "";
    g_free(now);
    return out;
  };
  // Round one has no earlier choice and expects the account's real home, not the `home` made
  // above; round two expects `chosen`.
  for (const std::string& expected : {chooser_start_folder(std::nullopt, g_get_home_dir()), chosen.string()}) {
    auto answer = std::async(std::launch::async, [&] { return dialogs.show(folder); });
    GtkDialog* chooser = nullptr;
    pump_until([&] { return (chooser = find_chooser()) != nullptr; });
    ASSERT_NE(chooser, nullptr);
    EXPECT_EQ(current(GTK_FILE_CHOOSER(chooser)), expected);
    // The folder typed as the user types it: Ctrl+L (the chooser's "location-popup"), the path
    // into the location field, Enter.
    GtkWidget* widget = find_widget(GTK_WIDGET(chooser), [](GtkWidget* w) -> bool { return GTK_IS_FILE_CHOOSER_WIDGET(w); });
    EXPECT_NE(widget, nullptr);
    if (widget) g_signal_emit_by_name(widget, "location-popup", "");
    GtkWidget* field = nullptr;
    if (widget) pump_until([&] {
      // A chooser can hold entries that aren't on display, so only a mapped one is taken as the
      // location field.
      field = find_widget(widget, [](GtkWidget* w) -> bool { return GTK_IS_ENTRY(w) && gtk_widget_get_mapped(w); });
      return field != nullptr;
    });
    if (field) {
      gtk_entry_set_text(GTK_ENTRY(field), chosen.c_str());
      // Activating the entry does what Enter does in it.
      gtk_widget_activate(field);
    }
    EXPECT_NE(field, nullptr);
    pump_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    // a chooser that did not take the path is cancelled, so that the test ends
    if (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready) gtk_dialog_response(chooser, GTK_RESPONSE_CANCEL);
    pump_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // Both rounds end with the same single path, since `chosen` is typed each time, whatever
    // folder the chooser opened on.
    EXPECT_EQ(answer.get(), (DialogAnswer{{chosen.string()}}));
  }
}

}  // namespace
}  // namespace halvesta::platform::gtk
