// The shell's own commands through the command table: the diagnostics report, product links and
// the status-menu language.
#include <gtest/gtest.h>

#include <stdexcept>

#include "shell/status_menu.h"
#include "support/command_calls.h"

namespace shell_commands_test {

using namespace halvesta;
using namespace halvesta::testing;

namespace {

// The reply is searched as raw JSON text, not parsed, so the order of its members counts as well
// as their values.
TEST(ShellCommands, DiagnosticsReportInItsMemberOrder) {
  CommandHarness h;
  std::filesystem::create_directories(h.backend.cache_dir);
  shell::CommandReply reply = h.call("get_diagnostics", json::Value::object());
  ASSERT_TRUE(reply.ok) << CommandHarness::text(reply);
  std::string text = CommandHarness::text(reply);
  // `rfind` from position 0 can only match at the very start; the piece stops after the opening
  // quote of `collectedAt` because the time changes from run to run.
  EXPECT_EQ(text.rfind("{\"schemaVersion\":1,\"collectedAt\":\"", 0), 0u) << text;
  EXPECT_NE(text.find("\"appVersion\":\"1.5.5\",\"provider\":{\"providerId\":\"openai\",\"ready\":true,"
                      "\"keySource\":\"halvesta\"},\"database\":{\"agentTasks\":0,"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"failedAgentTasks\":0,\"migrationsApplied\":47,\"storage\":{\"database\":{\"bytes\":"),
            std::string::npos)
      << text;
  // The cache limit is 2 GiB (2 × 1024 × 1024 × 1024 = 2147483648). With no kept texts the check
  // covers 0 of them and still counts as complete.
  EXPECT_NE(text.find("\"cacheLimitBytes\":2147483648,\"scanLimitEntries\":100000},"
                      "\"storedTexts\":{\"checked\":0,\"complete\":true,\"damaged\":[]},\"notice\":"), std::string::npos)
      << text;
}

TEST(ShellCommands, ProductLinksOpenOnlyTheirFixedPages) {
  CommandHarness h;
  shell::CommandReply ok = h.call("open_product_link", {{"link", "plugins"}});
  EXPECT_TRUE(ok.ok);
  EXPECT_TRUE(ok.value.is_null());
  EXPECT_EQ(h.browser.opened, std::vector<std::string>{"https://corvalen.app/plugins/"});

  struct Case {
    json::Value args;
    std::string rejection;
  };
  // An address, a known name in the wrong case and no argument at all: names match exactly, and a
  // missing key has its own text.
  const Case cases[] = {
      {{{"link", "https://evil.example/"}},
       "invalid args `link` for command `open_product_link`: unknown variant `https://evil.example/`, expected one of "
       "`website`, `instagram`, `plugins`"},
      {{{"link", "Website"}},
       "invalid args `link` for command `open_product_link`: unknown variant `Website`, expected one of `website`, "
       "`instagram`, `plugins`"},
      {json::Value::object(), "command open_product_link missing required key link"},
  };
  for (const auto& c : cases) {
    shell::CommandReply r = h.call("open_product_link", c.args);
    EXPECT_FALSE(r.ok);
    // A refused argument answers with a bare string, not the object with `code` and `message` that
    // a failed opening gives.
    EXPECT_EQ(r.value, c.rejection);
  }
  // Still the one page from the accepted call: the refused ones never reached the browser.
  EXPECT_EQ(h.browser.opened.size(), 1u);
}

TEST(ShellCommands, ABrowserThatCannotOpenFailsTheLink) {
  struct Refusing : platform::BrowserOpener {
    bool open(const std::string&) override { return false; }
  } refusing;
  CommandHarness h;
  // The harness's own table opens links in its recording browser, so a second table over the same
  // backend is given the refusing one.
  shell::CommandTable table(h.backend, shell::AppHandle{h.events, h.dialogs, refusing, h.assets}, h.runtime);
  shell::CommandReply r = h.call(table, "open_product_link", {{"link", "website"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(CommandHarness::text(r),
            R"({"code":"BROWSER_OPEN_FAILED","message":"无法打开系统浏览器，请重试","retriable":false})");
}

struct Tray : platform::TrayHost {
  // The item reads this through its pointer on every relabel, so a test can make the menu start
  // failing after it was installed.
  bool refuse = false;
  bool available() override { return true; }
  std::unique_ptr<platform::TrayItem> create(const platform::TrayItemSpec&,
                                             std::function<void(const std::string&)>) override {
    struct Item : platform::TrayItem {
      Tray* tray;
      void set_label(const std::string&, const std::string&) override {
        if (tray->refuse) throw std::runtime_error("menu gone");
      }
    };
    auto item = std::make_unique<Item>();
    item->tray = this;
    return item;
  }
};

struct NoApp : platform::AppHost {
  void show_application() override {}
  bool has_window(std::string_view) override { return false; }
  void unminimize_window(std::string_view) override {}
  void show_window(std::string_view) override {}
  void focus_window(std::string_view) override {}
  void exit(int) override {}
  void restart() override {}
  json::Value window_command(std::string_view, const json::Value&) override { return nullptr; }
};

TEST(ShellCommands, MenuLanguageRepliesNullOrThePlainFailureText) {
  CommandHarness h;
  Tray tray;
  NoApp app;
  // Declared after the tray and before the table: the item points back to the tray and the table
  // is handed a bare pointer to the menu, so each goes before what it uses.
  auto menu = shell::status_menu::StatusMenu::install(tray, app);
  shell::CommandTable table(h.backend, shell::AppHandle{h.events, h.dialogs, h.browser, h.assets, menu.get()},
                            h.runtime);
  shell::CommandReply ok = h.call(table, "set_native_menu_locale", {{"locale", "ja"}});
  EXPECT_TRUE(ok.ok);
  EXPECT_TRUE(ok.value.is_null());
  tray.refuse = true;
  shell::CommandReply failed = h.call(table, "set_native_menu_locale", {{"locale", "ko"}});
  EXPECT_FALSE(failed.ok);
  // The reply is a quoted JSON string without a code, and the thrown `menu gone` does not show in
  // it.
  EXPECT_EQ(CommandHarness::text(failed), "\"暂时无法更新应用菜单。\"");
  // Without a desktop (no menu) there is nothing to relabel.
  EXPECT_TRUE(h.call("set_native_menu_locale", {{"locale", "zh"}}).ok);
  // The locale is required even where there is no menu.
  EXPECT_FALSE(h.call("set_native_menu_locale", json::Value::object()).ok);
}

}  // namespace

}  // namespace shell_commands_test
