// The application's status item on a desktop that has a status-bar host: a fake StatusNotifier
// watcher on the session bus receives the item, reads its menu over the dbusmenu protocol and
// clicks "Quit", which ends the application with exit status 0.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "desktop/status_watcher.h"
#include "support/files.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace halvesta {
namespace {

namespace fs = std::filesystem;
using halvesta::testing::FakeWatcher;
using halvesta::testing::item_property;
using halvesta::testing::menu_entries;
using namespace std::chrono_literals;

TEST(StatusItem, ShowsItsMenuAndQuitEndsTheApplicationWithStatusZero) {
  if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    GTEST_SKIP() << "needs a display and a session bus (scripts/test.sh provides both)";
  }
  FakeWatcher watcher;
  ASSERT_TRUE(watcher.owned());
  testing::TempDir root;
  std::vector<std::string> env = {"XDG_DATA_HOME=" + (root / "data").string(),
                                  "XDG_CACHE_HOME=" + (root / "cache-home").string()};
  testing::ChildProcess app({HALVESTA_APP_PATH}, env, root / "app.err");
  const fs::path err = root / "app.err";
  ASSERT_TRUE(app.started());

  ASSERT_TRUE(testing::wait_for([&] { return watcher.item().has_value(); }, 60s)) << testing::read_file(err);
  auto [name, item_path] = *watcher.item();
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);

  auto text_property = [&, name = name, item_path = item_path](const char* property) {
    GVariant* v = item_property(bus, name, item_path, property);
    std::string text = v && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr) : "";
    if (v) g_variant_unref(v);
    return text;
  };
  EXPECT_EQ(text_property("Id"), "halvesta.status");
  EXPECT_EQ(text_property("Title"), "Halvesta");
  EXPECT_EQ(text_property("IconName"), "halvesta-status-symbolic");
  GVariant* menu = item_property(bus, name, item_path, "Menu");
  ASSERT_NE(menu, nullptr);
  std::string menu_path = g_variant_get_string(menu, nullptr);
  g_variant_unref(menu);

  std::vector<std::pair<int, std::string>> entries;
  testing::wait_for([&] { return (entries = menu_entries(bus, name, menu_path)).size() == 3; }, 20s);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].second, "Open Halvesta");
  EXPECT_EQ(entries[1].second, "-");
  EXPECT_EQ(entries[2].second, "Quit Halvesta");
  EXPECT_EQ(testing::read_file(err).find("status-bar host"), std::string::npos);

  testing::click_entry(bus, name, menu_path, entries[2].first);
  g_object_unref(bus);
  EXPECT_EQ(app.wait_exit(30s), 0) << "Quit did not end the application with status 0";
}

}  // namespace
}  // namespace halvesta
