#pragma once
// The self-update check: reads the update feed, compares the offered version with the running
// one, downloads the offered build and installs it only after its Ed25519 signature has been
// verified against the embedded public key.
//
// Feed (JSON): {"version": "1.6.0", "notes": "...", "pub_date": "...",
//               "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<Base64>"}}}
// The signature is the Base64 text of the 64-byte Ed25519 signature of the downloaded bytes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/client.h"

namespace halvesta::platform {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const SemVer&) const = default;
};
// "MAJOR.MINOR.PATCH" with decimal numbers without leading zeros; anything else gives nothing.
std::optional<SemVer> parse_semver(std::string_view text);

struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;
};

struct UpdaterOptions {
  std::string endpoint;          // the feed's address
  std::string public_key;        // Base64 of the PEM text of the Ed25519 public key
  std::string current_version;   // "MAJOR.MINOR.PATCH"
  std::string target = "linux-x86_64";
  std::filesystem::path install_path;  // the file an update replaces (the running executable)
  // Tests serve the feed from 127.0.0.1 over plain HTTP; production addresses are HTTPS only.
  bool allow_loopback_http = false;
};

// Verifies an Ed25519 signature (Base64) of `data` with a public key (Base64 of its PEM text).
// Any malformed key or signature is a failed verification.
bool verify_signature(std::string_view public_key_b64, std::string_view data, std::string_view signature_b64);

class Updater {
 public:
  explicit Updater(UpdaterOptions options);

  // The offered update when the feed offers a newer version for this target, else nothing.
  // Throws std::runtime_error when the feed cannot be read or is malformed.
  std::optional<UpdateInfo> check();
  // Downloads the offered build and verifies its signature; the verified bytes are kept for
  // `install`. Throws std::runtime_error on a download failure or a bad signature.
  void download(const UpdateInfo& update);
  // Replaces the installed file with the verified download (atomically, by rename). Throws
  // std::runtime_error when nothing verified was downloaded or the file cannot be written.
  void install();

 private:
  std::string fetch(const std::string& url, std::size_t max_bytes, long timeout_seconds);
  bool address_allowed(std::string_view url) const;

  UpdaterOptions options_;
  std::shared_ptr<base::http::Client> client_;
  std::optional<std::string> verified_;
};

}  // namespace halvesta::platform
