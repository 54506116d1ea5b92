/*
 * Supplies the shell's fixed settings: package identity, main window defaults, content security
 * policy and plugin settings. Most are function-local statics, built on first call and then shared
 * by reference for the life of the process. The opening size and the policy with script hashes are
 * instead computed from the arguments on each call.
 */
#include "shell/config.h"

#include <algorithm>
#include <cstdlib>

namespace halvesta::shell::config {

PackageInfo package_info() {
  // The fixed version text always parses; a failure here is a build mistake.
  static const platform::SemVer version = [] {
    auto v = platform::parse_semver(kVersion);
    if (!v) std::abort();
    return *v;
  }();
  return {"Halvesta", version, "Corvalen", "Corvalen：本地优先的摄影编辑工作台", "corvalen"};
}

const WindowConfig& main_window() {
  static const WindowConfig window;
  return window;
}

std::pair<int, int> opening_size(const WindowConfig& window, int area_width, int area_height) {
  // Room for the title bar and the borders the window manager or the toolkit draws around the page.
  constexpr int kFrameWidth = 32, kFrameHeight = 64;
  // The minimum is applied last, so it wins on a small screen and the window may then exceed the
  // area. An area of zero or less leaves the wanted size unchanged. Wanting 1400 in an area 1366
  // wide with a 32 frame gives 1334, if the minimum is no larger.
  const auto fit = [](int wanted, int minimum, int area, int frame) {
    if (area <= 0) return wanted;
    return std::max(minimum, std::min(wanted, area - frame));
  };
  return {fit(window.width, window.min_width, area_width, kFrameWidth),
          fit(window.height, window.min_height, area_height, kFrameHeight)};
}

namespace {

std::string build_policy(const std::vector<std::string>& script_hashes) {
  std::string img = "img-src 'self' asset: http://asset.localhost data:";
  for (auto origin : kAvatarOrigins) (img += ' ') += origin;
  std::string script = "script-src 'self'";
  // Hashes are appended verbatim, so each must already be a quoted CSP source such as
  // 'sha256-...'.
  for (const auto& h : script_hashes) (script += ' ') += h;
  return "default-src 'self'; " + img + "; style-src 'self' 'unsafe-inline'; " + script +
         "; connect-src ipc: http://ipc.localhost";
}

}  // namespace

const std::string& content_security_policy() {
  static const std::string policy = build_policy({});
  return policy;
}

std::string policy_with_script_hashes(const std::vector<std::string>& script_hashes) {
  return build_policy(script_hashes);
}

const json::Ordered& plugin_settings() {
  static const json::Ordered settings = [] {
    json::Ordered s = json::Ordered::object();
    s["deep-link"] = {{"desktop", {{"schemes", {std::string(kDeepLinkScheme)}}}}};
    s["updater"] = {{"active", true},
                    {"dialog", false},
                    {"endpoints", {std::string(kUpdateEndpoint)}},
                    {"pubkey", std::string(kUpdatePublicKey)}};
    return s;
  }();
  return settings;
}

}  // namespace halvesta::shell::config
