#pragma once
// The cloud account client as far as start-up and the deep-link listener need it: its trusted
// origin, the keychain service of its login record, the avatar cache and device file, the
// sign-in completion of a callback link and the remembered sign-in error. It keeps no session
// yet, so a completion always finds no pending sign-in.
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "store/domain.h"

namespace halvesta::cloud {

// The maker's cloud service.
inline constexpr std::string_view kOfficialOrigin = "https://cloud.corvalen.app";

// The origin of a cloud address: the official origin, or plain http on a loopback host (local
// development), with no user, query, fragment or path but "/". "CONFIG_INVALID" otherwise.
std::string trusted_origin(std::string_view address);

class CloudAuth {
 public:
  static std::shared_ptr<CloudAuth> create(std::string_view origin, std::string_view application_identifier);

  const std::string& origin() const { return origin_; }
  // The keychain service of the login record: the identifier followed by ".cloud-session".
  const std::string& session_service() const { return session_service_; }
  void set_avatar_cache(std::filesystem::path folder) { avatar_cache_ = std::move(folder); }
  void set_device_file(std::filesystem::path file) { device_file_ = std::move(file); }
  const std::filesystem::path& avatar_cache() const { return avatar_cache_; }
  const std::filesystem::path& device_file() const { return device_file_; }

  // Finishes a browser sign-in with its callback link; "AUTH_NO_SESSION" when none is pending.
  void complete(std::string_view callback_url);
  // Keeps the error's message as the last sign-in error, shown by the next status query.
  void remember_error(const AppError& error);
  std::optional<std::string> last_error() const;

 private:
  CloudAuth(std::string origin, std::string service) : origin_(std::move(origin)), session_service_(std::move(service)) {}
  std::string origin_;
  std::string session_service_;
  std::filesystem::path avatar_cache_;
  std::filesystem::path device_file_;
  mutable std::mutex mutex_;
  std::optional<std::string> last_error_;
};

}  // namespace halvesta::cloud
