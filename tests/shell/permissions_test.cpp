/*
 * Pins the permission tables and the check made before a plugin command runs. The manifests list
 * the commands and permissions of each plugin, and resolved() maps each granted key, such as
 * plugin:window|title, to the windows that may use it. check looks up a key for a window and a
 * local or remote page and returns the refusal text, or nothing when the call is allowed. Changing
 * a manifest or a default set shifts the exact counts here, so they need updating together.
 */
#include <gtest/gtest.h>

#include <map>

#include "shell/permissions.h"

namespace halvesta::shell::permissions {
namespace {

TEST(Permissions, CatalogueSizes) {
  const auto& all = manifests();
  std::vector<std::string> names;
  std::size_t commands = 0, perms = 0;
  for (const auto& m : all) {
    names.push_back(m.name);
    commands += m.commands.size();
    perms += m.permissions.size();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"core", "core:app", "core:event", "core:image", "core:menu", "core:path",
                                             "core:resources", "core:tray", "core:webview", "core:window", "deep-link",
                                             "dialog", "process", "updater"}));
  // Declared commands far outnumber the 98 granted keys, so most of them are refused.
  EXPECT_EQ(commands, 178u);
  EXPECT_EQ(perms, 360u);
  EXPECT_EQ(resolved().size(), 98u);
  for (const auto& [key, grants] : resolved()) {
    // Asserted before grants[0] is read.
    ASSERT_EQ(grants.size(), 1u) << key;
    EXPECT_TRUE(grants[0].local_only);
    EXPECT_EQ(grants[0].window_patterns, std::vector<std::string>{"main"});
  }
}

TEST(Permissions, DialogMessageKindsShareOneCommand) {
  for (const auto& m : manifests()) {
    if (m.name != "dialog") continue;
    for (const char* kind : {"allow-ask", "allow-confirm", "allow-message"}) {
      // Ask, confirm and message all stand for the one command message, so allowing any of them
      // allows it for all three, and denying confirm denies it as well.
      EXPECT_EQ(m.permissions.at(kind).allow, std::vector<std::string>{"message"}) << kind;
    }
    EXPECT_EQ(m.permissions.at("deny-confirm").deny, std::vector<std::string>{"message"});
    EXPECT_EQ(m.permissions.size(), 10u);
  }
}

TEST(Permissions, GrantedAndRefusedKeysForTheMainWindow) {
  struct Case {
    const char* key;
    bool allowed;
  };
  // The last three keys are near misses: a capital letter, the core: prefix that the real keys
  // leave out, and an empty command name.
  const Case cases[] = {
      {"plugin:window|title", true},
      {"plugin:window|inner_size", true},
      {"plugin:window|internal_toggle_maximize", true},
      {"plugin:window|set_title", false},
      {"plugin:window|close", false},
      {"plugin:window|start_dragging", false},
      {"plugin:window|set_size", false},
      {"plugin:window|set_focus", false},
      {"plugin:window|hide", false},
      {"plugin:webview|create_webview_window", false},
      {"plugin:webview|get_all_webviews", true},
      {"plugin:dialog|open", false},
      {"plugin:dialog|save", false},
      {"plugin:dialog|message", false},
      {"plugin:deep-link|get_current", false},
      {"plugin:app|app_hide", false},
      {"plugin:app|set_app_theme", false},
      {"plugin:app|exit", false},
      {"plugin:app|version", true},
      {"plugin:app|framework_version", true},
      {"plugin:process|exit", true},
      {"plugin:process|restart", true},
      {"plugin:updater|check", true},
      {"plugin:updater|download_and_install", true},
      {"plugin:event|listen", true},
      {"plugin:event|emit", true},
      {"plugin:menu|set_as_help_menu_for_nsapp", true},
      {"plugin:tray|set_icon_as_template", true},
      {"plugin:path|is_absolute", true},
      {"plugin:resources|close", true},
      {"plugin:image|rgba", true},
      {"plugin:Window|title", false},
      {"plugin:core:window|title", false},
      {"plugin:window|", false},
  };
  for (const auto& c : cases) {
    auto refusal = check(c.key, "main", true);
    // An empty result means allowed.
    if (c.allowed) {
      EXPECT_FALSE(refusal) << c.key;
    } else {
      ASSERT_TRUE(refusal) << c.key;
      EXPECT_EQ(*refusal, std::string("Command ") + c.key + " not allowed by ACL");
    }
  }
}

TEST(Permissions, OtherWindowsAndRemoteContentGetNothing) {
  for (const auto& [key, grants] : resolved()) {
    // The result is an optional, so a call that was allowed would compare unequal and fail.
    EXPECT_EQ(check(key, "settings", true), "Command " + key + " not allowed by ACL");
    // The right window is still refused when its content is not local.
    EXPECT_EQ(check(key, "main", false), "Command " + key + " not allowed by ACL");
    // The pattern main has to match the whole label, not just its beginning.
    EXPECT_EQ(check(key, "main2", true), "Command " + key + " not allowed by ACL");
  }
}

TEST(Permissions, ResolvedKeysAreTheUnionOfTheThreeDefaultSets) {
  std::map<std::string, int> per_prefix;
  // Cuts the key at the bar, so plugin:window|title counts under plugin:window.
  for (const auto& [key, grants] : resolved()) ++per_prefix[key.substr(0, key.find('|'))];
  // The counts add up to the 98 resolved keys. The core, deep-link and dialog manifests have no
  // entry, so nothing of theirs is granted by default.
  EXPECT_EQ(per_prefix, (std::map<std::string, int>{{"plugin:app", 8},     {"plugin:event", 4},     {"plugin:image", 5},
                                                    {"plugin:menu", 22},   {"plugin:path", 8},      {"plugin:process", 2},
                                                    {"plugin:resources", 1}, {"plugin:tray", 12},   {"plugin:updater", 4},
                                                    {"plugin:webview", 4}, {"plugin:window", 28}}));
  // The core: part is dropped from the key, while a plugin without it keeps its full name.
  EXPECT_EQ(command_key("core:window", "title"), "plugin:window|title");
  EXPECT_EQ(command_key("updater", "check"), "plugin:updater|check");
}

}  // namespace
}  // namespace halvesta::shell::permissions
