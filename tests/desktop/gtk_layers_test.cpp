#include <gtest/gtest.h>

#include <gio/gio.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/gtk/gtk_browser.h"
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
  const fs::path script = root / "browser.sh";
  const fs::path record = root / "opened";
  std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" << record.string() << ".tmp' && mv '"
                        << record.string() << ".tmp' '" << record.string() << "'\n";
  fs::permissions(script, fs::perms::owner_all);
  std::ofstream(root / "data" / "applications" / "recording-browser.desktop")
      << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script.string()
      << " %u\nMimeType=x-scheme-handler/https;\n";
  std::ofstream(root / "config" / "mimeapps.list")
      << "[Default Applications]\nx-scheme-handler/https=recording-browser.desktop\n";
  setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);

  GtkBrowser browser;
  const fs::path marker = root / "pwned";
  // Shell syntax in an address stays text: no shell ever sees it.
  const std::string url = "https://corvalen.app/a;$(touch${IFS}" + marker.string() + ")&b=`id`#x";
  ASSERT_TRUE(browser.open(url));
  for (int i = 0; i < 100 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(read_file(record), "1\n" + url + "\n");
  EXPECT_FALSE(fs::exists(marker));

  fs::remove(record);
  for (const char* refused : {"file:///etc/passwd", "http://corvalen.app/", "javascript:alert(1)", "--help"}) {
    EXPECT_FALSE(browser.open(refused)) << refused;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(record));
}

TEST(GtkTray, AStatusBarHostIsOnlySeenWhenItsWatcherIsOnTheBus) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) GTEST_SKIP() << "needs a session bus";
  GtkTray tray;
  EXPECT_FALSE(tray.available());
  guint owner = g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                             nullptr, nullptr, nullptr, nullptr);
  bool seen = false;
  for (int i = 0; i < 100 && !(seen = tray.available()); ++i) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(seen);
  g_bus_unown_name(owner);
  g_object_unref(bus);
}

}  // namespace
}  // namespace halvesta::platform::gtk
