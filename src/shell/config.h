#pragma once
// The application's embedded configuration: identity, package information, the one window, the
// content-security policy and the plug-in settings. All of it is constant; nothing is read from
// disk at run time.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "cloud/cloud_auth.h"
#include "platform/updater.h"
#include "shell/version.h"

namespace halvesta::shell::config {

inline constexpr std::string_view kProductName = "Halvesta";
inline constexpr std::string_view kVersion = kProductVersion;
inline constexpr std::string_view kDeepLinkScheme = "halvesta";

// The maker's update feed.
inline constexpr std::string_view kUpdateEndpoint = "https://corvalen.app/download/latest.json";
// The sign-in provider's four numbered avatar-image hosts (HTTPS origins), which the cloud client
// alone fetches avatars from.
inline constexpr const auto& kAvatarOrigins = cloud::kAvatarOrigins;
// Base64 of the PEM text of the Ed25519 public key that signs updates (152 characters). The
// private half is kept off this repository.
inline constexpr std::string_view kUpdatePublicKey =
    "LS0tLS1CRUdJTiBQVUJMSUMgS0VZLS0tLS0KTUNvd0JRWURLMlZ3QXlFQXlDTkFrUnc1TWhqVXpFb0NoY3dUa1FibU5MQlpB"
    "L3dwU2h0VzV3SjQrTjQ9Ci0tLS0tRU5EIFBVQkxJQyBLRVktLS0tLQo=";

// Origins the web view uses: the page's own (an app URI scheme), the asset protocol serving local
// files in the asset scope, and the IPC protocol's names as the policy spells them.
inline constexpr std::string_view kAppScheme = "halvesta-app";
inline constexpr std::string_view kAppOrigin = "halvesta-app://localhost";
inline constexpr std::string_view kAssetScheme = "asset";
inline constexpr std::string_view kAssetOrigin = "asset://localhost";

struct PackageInfo {
  std::string name;
  platform::SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;
};
PackageInfo package_info();

struct Rgba {
  std::uint8_t r, g, b, a;
};

struct WindowConfig {
  std::string label = "main";
  std::string page = "index.html";
  std::string title = "Halvesta";
  int width = 1440;
  int height = 960;
  int min_width = 960;
  int min_height = 680;
  Rgba background{16, 17, 19, 255};
};
// The one window the application creates at start-up.
const WindowConfig& main_window();
// The size the window opens at on a screen whose work area (what panels leave free) is
// `area_width` × `area_height`: the configured size where it fits with room for the window's frame,
// else as much as fits, never below the minimum. A zero area (none known) keeps the configured size.
std::pair<int, int> opening_size(const WindowConfig& window, int area_width, int area_height);

// The policy of the built application (five directives).
const std::string& content_security_policy();
// The policy served with a page: `script_hashes` (source form "'sha256-…'") added to "script-src".
std::string policy_with_script_hashes(const std::vector<std::string>& script_hashes);

// Settings handed to the plug-ins at start-up, by plug-in name ("deep-link", "updater").
const json::Ordered& plugin_settings();

}  // namespace halvesta::shell::config
