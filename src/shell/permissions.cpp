/*
 * Turns constant lists of command names into a catalogue of permissions per namespace, expands
 * three default sets of it into a table of command keys, and answers the page's calls from that
 * table. Data runs one way: `build_manifests` makes the catalogue, `collect` walks it from a set
 * down to single commands, `resolved` attaches a grant to each key found, and `check` reads the
 * grants alone. Both tables are built on first use and then shared by every caller. A key that no
 * expanded set reaches has no entry and is refused.
 */
#include "shell/permissions.h"

#include <fnmatch.h>

#include <set>

namespace halvesta::shell::permissions {

namespace {

using Names = std::vector<std::string>;

// Works on its own copy, so the command keeps its underscores for the key: "inner_size" is
// "allow-inner-size" as a permission but "plugin:window|inner_size" as a key.
std::string hyphens(std::string s) {
  for (char& c : s) {
    if (c == '_') c = '-';
  }
  return s;
}

// Spells identifiers the way `manifest` does, both through `hyphens`; if the two differed,
// `collect` would not find the entries and would skip them.
Names allow_all(const Names& commands) {
  Names out;
  for (const auto& c : commands) out.push_back("allow-" + hyphens(c));
  return out;
}

// Gives every command an allow and a deny permission. The default set is stored without checking
// that its identifiers exist.
Manifest manifest(std::string name, Names commands, Names default_set) {
  Manifest m{std::move(name), std::move(commands), std::move(default_set), {}};
  // Reads `m.commands`, since the parameter `commands` was moved from above.
  for (const auto& c : m.commands) {
    auto id = hyphens(c);
    m.permissions["allow-" + id] = {"allow-" + id, {c}, {}};
    m.permissions["deny-" + id] = {"deny-" + id, {}, {c}};
  }
  return m;
}

// Both part of the window catalogue and, through `allow_all`, its whole default set: a name added
// here becomes callable from the window "main".
const Names kWindowGranted = {
    "get_all_windows", "scale_factor", "inner_position", "outer_position", "inner_size", "outer_size",
    "is_fullscreen", "is_minimized", "is_maximized", "is_focused", "is_decorated", "is_resizable",
    "is_maximizable", "is_minimizable", "is_closable", "is_visible", "is_enabled", "title",
    "current_monitor", "primary_monitor", "monitor_from_point", "available_monitors", "cursor_position",
    "theme", "is_always_on_top", "activity_name", "scene_identifier", "internal_toggle_maximize"};
// Catalogued but in no default set, so `check` refuses them: "plugin:window|close" has permissions
// yet no grant. Moving a name to the list above grants it.
const Names kWindowOther = {
    "center", "close", "create", "destroy", "hide", "maximize", "minimize", "request_user_attention",
    "set_always_on_bottom", "set_always_on_top", "set_background_color", "set_badge_count",
    "set_badge_label", "set_closable", "set_content_protected", "set_cursor_grab", "set_cursor_icon",
    "set_cursor_position", "set_cursor_visible", "set_decorations", "set_effects", "set_enabled",
    "set_focus", "set_focusable", "set_fullscreen", "set_fullscreen_on_monitor", "set_icon",
    "set_ignore_cursor_events", "set_max_size", "set_maximizable", "set_min_size", "set_minimizable",
    "set_overlay_icon", "set_position", "set_progress_bar", "set_resizable", "set_shadow",
    "set_simple_fullscreen", "set_size", "set_size_constraints", "set_skip_taskbar", "set_theme",
    "set_title", "set_title_bar_style", "set_visible_on_all_workspaces", "show", "start_dragging",
    "start_resize_dragging", "toggle_maximize", "unmaximize", "unminimize"};
// The whole list is also the namespace's default set, as with the path and tray lists below, so a
// new name is granted as soon as it is added.
const Names kMenu = {"new", "append", "prepend", "insert", "remove", "remove_at", "items", "get", "popup",
                     "create_default", "set_as_app_menu", "set_as_window_menu", "text", "set_text",
                     "is_enabled", "set_enabled", "set_accelerator", "set_as_windows_menu_for_nsapp",
                     "set_as_help_menu_for_nsapp", "is_checked", "set_checked", "set_icon"};
const Names kPath = {"resolve_directory", "resolve", "normalize", "join",
                     "dirname", "extname", "basename", "is_absolute"};
const Names kTray = {"new", "get_by_id", "remove_by_id", "set_icon", "set_menu", "set_tooltip", "set_title",
                     "set_visible", "set_temp_dir_path", "set_icon_as_template", "set_icon_with_as_template",
                     "set_show_menu_on_left_click"};

std::vector<Manifest> build_manifests() {
  Names window = kWindowGranted;
  window.insert(window.end(), kWindowOther.begin(), kWindowOther.end());
  std::vector<Manifest> out;
  // Has no commands of its own: its default set names other namespaces' sets in full, and
  // `collect` follows each of them. A new "core:" namespace is granted only when it is listed here
  // too.
  out.push_back(manifest("core", {},
                         {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
                          "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
                          "core:tray:default"}));
  out.push_back(manifest("core:app",
                         {"app_hide", "app_show", "bundle_type", "default_window_icon", "exit",
                          "fetch_data_store_identifiers", "identifier", "name", "register_listener",
                          "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
                          "supports_multiple_windows", "framework_version", "version"},
                         {"allow-version", "allow-name", "allow-framework-version", "allow-identifier",
                          "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
                          "allow-supports-multiple-windows"}));
  out.push_back(manifest("core:event", {"emit", "emit_to", "listen", "unlisten"},
                         {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}));
  out.push_back(manifest("core:image", {"from_bytes", "from_path", "new", "rgba", "size"},
                         {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}));
  out.push_back(manifest("core:menu", kMenu, allow_all(kMenu)));
  out.push_back(manifest("core:path", kPath, allow_all(kPath)));
  out.push_back(manifest("core:resources", {"close"}, {"allow-close"}));
  out.push_back(manifest("core:tray", kTray, allow_all(kTray)));
  out.push_back(manifest("core:webview",
                         {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
                          "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
                          "set_webview_background_color", "set_webview_focus", "set_webview_position",
                          "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide",
                          "webview_position", "webview_show", "webview_size"},
                         {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
                          "allow-internal-toggle-devtools"}));
  out.push_back(manifest("core:window", window, allow_all(kWindowGranted)));
  out.push_back(manifest("deep-link", {"get_current", "is_registered", "register", "unregister"},
                         {"allow-get-current"}));
  // Dialog permissions name the kinds of message box, which all use the one command "message".
  Manifest dialog = manifest("dialog", {"message", "open", "save"}, {"allow-message", "allow-save", "allow-open"});
  // Added by hand because "ask" and "confirm" are not commands: "allow-ask" allows "message", so
  // `manifest` could not derive it from the command list.
  for (const char* kind : {"ask", "confirm"}) {
    dialog.permissions[std::string("allow-") + kind] = {std::string("allow-") + kind, {"message"}, {}};
    dialog.permissions[std::string("deny-") + kind] = {std::string("deny-") + kind, {}, {"message"}};
  }
  out.push_back(std::move(dialog));
  out.push_back(manifest("process", {"exit", "restart"}, {"allow-exit", "allow-restart"}));
  out.push_back(manifest("updater", {"check", "download", "download_and_install", "install"},
                         {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}));
  return out;
}

// The pointer refers into `all` and lasts only while that vector is unchanged.
const Manifest* find(const std::vector<Manifest>& all, std::string_view name) {
  for (const auto& m : all) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// Adds the commands allowed by a permission or set, named "namespace:identifier".
void collect(const std::vector<Manifest>& all, const std::string& qualified, std::set<std::string>& keys) {
  // Splits at the last colon because a namespace may hold one itself: "core:window:default" gives
  // "core:window" and "default".
  auto colon = qualified.rfind(':');
  std::string ns = qualified.substr(0, colon);
  std::string id = qualified.substr(colon + 1);
  const Manifest* m = find(all, ns);
  // An unknown namespace, like an unknown identifier below, adds nothing and raises no error, so a
  // misspelt entry shows only as a refused command.
  if (!m) return;
  if (id == "default") {
    for (const auto& entry : m->default_set) {
      // An entry without a colon belongs to the set's own namespace: "allow-exit" in "process"
      // becomes "process:allow-exit". The recursion ends because only "core" names other sets, and
      // none of those names a set in turn.
      collect(all, entry.find(':') == std::string::npos ? ns + ":" + entry : entry, keys);
    }
    return;
  }
  auto p = m->permissions.find(id);
  if (p == m->permissions.end()) return;
  // A deny permission adds nothing here, as its allow list is empty.
  for (const auto& c : p->second.allow) keys.insert(command_key(ns, c));
}

}  // namespace

std::string command_key(std::string_view ns, std::string_view command) {
  // Five is the length of "core:". "core:window" becomes "window", while "updater" stays whole.
  if (ns.substr(0, 5) == "core:") ns.remove_prefix(5);
  std::string key = "plugin:";
  key.append(ns).append("|").append(command);
  return key;
}

const std::vector<Manifest>& manifests() {
  static const std::vector<Manifest> all = build_manifests();
  return all;
}

const std::map<std::string, std::vector<Grant>>& resolved() {
  static const std::map<std::string, std::vector<Grant>> table = [] {
    std::set<std::string> keys;
    // For example "core:default" leads to "core:window:default", then "core:window:allow-title",
    // then the key "plugin:window|title". Namespaces outside these three sets, such as "dialog",
    // get no keys.
    for (const char* set : {"core:default", "updater:default", "process:default"}) collect(manifests(), set, keys);
    std::map<std::string, std::vector<Grant>> out;
    // Each key gets one grant: local content, in the window labelled "main". The pattern has no
    // wildcard, so it matches that label alone.
    for (const auto& k : keys) out[k] = {Grant{true, {"main"}}};
    return out;
  }();
  return table;
}

std::optional<std::string> check(std::string_view key, std::string_view window_label, bool local) {
  auto it = resolved().find(std::string(key));
  if (it != resolved().end()) {
    // `fnmatch` needs a terminated string, which a view does not promise.
    std::string label(window_label);
    for (const auto& grant : it->second) {
      if (grant.local_only && !local) continue;
      for (const auto& pattern : grant.window_patterns) {
        // Zero means a match, and one matching grant is enough.
        if (fnmatch(pattern.c_str(), label.c_str(), 0) == 0) return std::nullopt;
      }
    }
  }
  // The text is the same for an unknown key, another window and content that is not local.
  std::string refusal = "Command ";
  refusal.append(key).append(" not allowed by ACL");
  return refusal;
}

}  // namespace halvesta::shell::permissions
