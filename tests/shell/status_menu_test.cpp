/*
 * Checks the status menu against fakes of the tray and the application, with no desktop needed.
 * Installing the menu hands the fake tray a spec and an event handler; the tray keeps both, so a
 * test can read what was built and play a click by calling the handler with an entry id.
 * Relabelling goes through the fake item into the tray's label map, and clicks end up as an
 * ordered list of calls in the fake application. Failures are switched on by naming the entry or
 * step that should throw. The locale labels and the icon are tested directly, without a tray.
 */
#include <gtest/gtest.h>

#include <png.h>

#include <map>
#include <stdexcept>

#include "shell/assets.h"
#include "shell/status_menu.h"

namespace halvesta::shell::status_menu {
namespace {

struct FakeItem : platform::TrayItem {
  // Points into the tray that made the item, so the tray must outlive the menu.
  std::map<std::string, std::string>* labels;
  std::string refuse;  // an entry id whose relabelling fails
  void set_label(const std::string& id, const std::string& label) override {
    // Thrown before the map is written, so a refused entry keeps its old label.
    if (id == refuse) throw std::runtime_error("menu refused");
    (*labels)[id] = label;
  }
};

struct FakeTray : platform::TrayHost {
  bool host = true;
  std::string refuse;
  platform::TrayItemSpec spec;
  std::map<std::string, std::string> labels;
  std::function<void(const std::string&)> on_event;
  bool created = false;
  bool available() override { return host; }
  std::unique_ptr<platform::TrayItem> create(const platform::TrayItemSpec& s,
                                             std::function<void(const std::string&)> handler) override {
    created = true;
    spec = s;
    for (const auto& e : s.menu) {
      // Separators carry no label, so only real entries are recorded.
      if (!e.separator()) labels[e.id] = e.label;
    }
    on_event = std::move(handler);
    auto item = std::make_unique<FakeItem>();
    item->labels = &labels;
    // Copied when the item is made: a test has to set the tray's `refuse` before `install`, as a
    // later change would not reach the item.
    item->refuse = refuse;
    return item;
  }
};

struct FakeApp : platform::AppHost {
  std::vector<std::string> calls;
  bool window = true;
  std::string fail_at;
  // Records the step before it may throw, so the failing call is itself the last one in the list.
  void step(const std::string& name) {
    calls.push_back(name);
    if (name == fail_at) throw std::runtime_error("no display");
  }
  void show_application() override { step("show_application"); }
  bool has_window(std::string_view label) override { return window && label == "main"; }
  void unminimize_window(std::string_view) override { step("unminimize"); }
  void show_window(std::string_view) override { step("show"); }
  void focus_window(std::string_view) override { step("focus"); }
  // Bypasses `step`, so `fail_at` has no effect on quitting or restarting.
  void exit(int code) override { calls.push_back("exit " + std::to_string(code)); }
  void restart() override { calls.push_back("restart"); }
  json::Value window_command(std::string_view, const json::Value&) override { return nullptr; }
};

TEST(StatusMenu, LabelsByLocale) {
  struct Case {
    const char* locale;
    const char* open;
    const char* quit;
  };
  // Only the exact codes `zh`, `ja` and `ko` are translated; a region suffix, capitals, a trailing
  // space or nothing at all falls back to English.
  const Case cases[] = {
      {"zh", "打开 Halvesta", "退出 Halvesta"},   {"ja", "Halvesta を開く", "Halvesta を終了"},
      {"ko", "Halvesta 열기", "Halvesta 종료"},   {"en", "Open Halvesta", "Quit Halvesta"},
      {"zh-Hans", "Open Halvesta", "Quit Halvesta"}, {"ZH", "Open Halvesta", "Quit Halvesta"},
      {"", "Open Halvesta", "Quit Halvesta"},     {"ja ", "Open Halvesta", "Quit Halvesta"},
  };
  for (const auto& c : cases) {
    auto l = labels_for(c.locale);
    EXPECT_EQ(l.open, c.open) << c.locale;
    EXPECT_EQ(l.quit, c.quit) << c.locale;
  }
}

TEST(StatusMenu, TemplateIconIsABlackSilhouetteOfTheMark) {
  auto icon = template_icon(assets::status_mark_png());
  ASSERT_EQ(icon.width, 44);
  ASSERT_EQ(icon.height, 44);
  ASSERT_EQ(icon.rgba.size(), 44u * 44u * 4u);
  bool opaque = false;
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    // The OR of red, green and blue is 0 only when all three are, so even fully transparent pixels
    // must be black; the shape lives in the alpha alone.
    EXPECT_EQ(icon.rgba[i] | icon.rgba[i + 1] | icon.rgba[i + 2], 0) << i / 4;
    opaque = opaque || icon.rgba[i + 3] == 255;
  }
  EXPECT_TRUE(opaque);
  // Rows of 44 pixels, four bytes each, alpha last: (22, 22) is byte (22 × 44 + 22) × 4 + 3 =
  // 3963.
  auto alpha = [&icon](int x, int y) { return icon.rgba[(static_cast<std::size_t>(y) * 44 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);  // the mark's transparent corner
  // The centre follows the mark's own alpha there.
  png_image mark{};
  // libpng's simplified reader refuses an image whose version is not set beforehand.
  mark.version = PNG_IMAGE_VERSION;
  auto png = assets::status_mark_png();
  ASSERT_TRUE(png_image_begin_read_from_memory(&mark, png.data(), png.size()));
  // Set after the header is read, which fills in the file's own format, and before the buffer is
  // sized, since the size depends on it.
  mark.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> full(PNG_IMAGE_SIZE(mark));
  ASSERT_TRUE(png_image_finish_read(&mark, nullptr, full.data(), 0, nullptr));
  int centre = full[(static_cast<std::size_t>(mark.height / 2) * mark.width + mark.width / 2) * 4 + 3];
  // The icon has its own 44 by 44 grid, so its centre may differ slightly from the source pixel:
  // up to 8 of 255 is allowed.
  EXPECT_NEAR(alpha(22, 22), centre, 8);

  EXPECT_THROW(template_icon("not a png"), std::runtime_error);
}

TEST(StatusMenu, InstallBuildsTheItemAndRelabelsIt) {
  FakeTray tray;
  FakeApp app;
  auto menu = StatusMenu::install(tray, app);
  ASSERT_TRUE(tray.created);
  EXPECT_TRUE(menu->has_item());
  EXPECT_EQ(tray.spec.id, "halvesta.status");
  EXPECT_EQ(tray.spec.tooltip, "Halvesta");
  EXPECT_TRUE(tray.spec.icon_is_template);
  EXPECT_TRUE(tray.spec.menu_on_left_click);
  ASSERT_TRUE(tray.spec.icon);
  EXPECT_EQ(tray.spec.icon->width, 44);
  // Stops the test here if the count is wrong, as the entries are indexed next.
  ASSERT_EQ(tray.spec.menu.size(), 3u);
  EXPECT_EQ(tray.spec.menu[0].id, "halvesta.status.open");
  EXPECT_EQ(tray.spec.menu[0].label, "Open Halvesta");
  EXPECT_TRUE(tray.spec.menu[1].separator());
  EXPECT_EQ(tray.spec.menu[2].id, "halvesta.status.quit");
  EXPECT_EQ(tray.spec.menu[2].label, "Quit Halvesta");

  EXPECT_TRUE(menu->set_locale("ko"));
  EXPECT_EQ(tray.labels["halvesta.status.open"], "Halvesta 열기");
  EXPECT_EQ(tray.labels["halvesta.status.quit"], "Halvesta 종료");
  EXPECT_TRUE(menu->set_locale("ko"));  // the same locale again changes nothing
  EXPECT_EQ(tray.labels["halvesta.status.open"], "Halvesta 열기");
  // An unlisted locale is not a failure: the Korean labels go back to English.
  EXPECT_TRUE(menu->set_locale("fr"));
  EXPECT_EQ(tray.labels["halvesta.status.quit"], "Quit Halvesta");
}

TEST(StatusMenu, AFailedRelabelReportsFailureAndKeepsTheOpenLabel) {
  FakeTray tray;
  tray.refuse = "halvesta.status.quit";
  FakeApp app;
  auto menu = StatusMenu::install(tray, app);
  // The open entry is relabelled first and stays Japanese when the quit entry then throws; the
  // exception comes back as `false`, with nothing rolled back.
  EXPECT_FALSE(menu->set_locale("ja"));
  EXPECT_EQ(tray.labels["halvesta.status.open"], "Halvesta を開く");
  EXPECT_EQ(tray.labels["halvesta.status.quit"], "Quit Halvesta");
}

TEST(StatusMenu, WithoutAStatusBarHostStartUpGoesOnWithoutTheItem) {
  FakeTray tray;
  tray.host = false;
  FakeApp app;
  ::testing::internal::CaptureStderr();
  // Without a host `install` still returns a menu, just one with no item, and writes a single line
  // to stderr.
  auto menu = StatusMenu::install(tray, app);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(tray.created);
  EXPECT_FALSE(menu->has_item());
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("status"), std::string::npos);
  // With no item there is nothing to relabel, which counts as success.
  EXPECT_TRUE(menu->set_locale("zh"));
}

TEST(StatusMenu, MenuEvents) {
  FakeTray tray;
  FakeApp app;
  auto menu = StatusMenu::install(tray, app);
  tray.on_event("halvesta.status.open");
  EXPECT_EQ(app.calls, (std::vector<std::string>{"show_application", "unminimize", "show", "focus"}));

  app.calls.clear();
  app.window = false;
  tray.on_event("halvesta.status.open");
  // With no main window the application is still shown, but no window step is tried.
  EXPECT_EQ(app.calls, std::vector<std::string>{"show_application"});

  app.calls.clear();
  app.window = true;
  app.fail_at = "show";
  ::testing::internal::CaptureStderr();
  // The handler catches the exception itself and reports it on stderr; focusing is skipped because
  // showing failed.
  tray.on_event("halvesta.status.open");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "无法打开 Halvesta 窗口：no display\n");
  EXPECT_EQ(app.calls, (std::vector<std::string>{"show_application", "unminimize", "show"}));

  app.calls.clear();
  tray.on_event("halvesta.status.other");
  // An unknown id does nothing, so the list is still empty for the quit check that follows.
  EXPECT_TRUE(app.calls.empty());
  tray.on_event("halvesta.status.quit");
  EXPECT_EQ(app.calls, std::vector<std::string>{"exit 0"});
}

}  // namespace
}  // namespace halvesta::shell::status_menu
