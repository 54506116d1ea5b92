#pragma once
// The application's one client of the maker's cloud: the trusted origin every signed-in call goes
// to, the login record in the keyring, the sign-in lock, verified bearer tokens, device
// registration, browser sign-in with PKCE, the sign-in status with its avatar cache, the profile
// and sign-out. One instance per application, shared by every command and background task.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/http/client.h"
#include "base/json.h"
#include "cloud/cloud_credentials.h"
#include "cloud/login_guard.h"
#include "store/domain.h"

namespace halvesta::cloud {

// The sign-in provider's four avatar-image origins; the content-security policy admits the same.
inline constexpr std::array<std::string_view, 4> kAvatarOrigins = {
    "https://avatars0.cdn.corvalen.app", "https://avatars1.cdn.corvalen.app",
    "https://avatars2.cdn.corvalen.app", "https://avatars3.cdn.corvalen.app"};

// The environment variable that points the application at another cloud origin (local
// development and tests); it passes `trusted_origin` like the official one.
inline constexpr std::string_view kCloudOriginVariable = "CORVALEN_CLOUD_ORIGIN";

}  // namespace halvesta::cloud

#include "cloud/cloud_auth.records.h"

namespace halvesta::cloud {

json::Ordered to_json(const CloudUser& user);

json::Ordered to_json(const Record& record);
// The stored text read back; throws json::JsonError when it is not a record.
Record read_record(std::string_view text);

// One cloud answer as `CloudAuth::request` reads it after the exchange: 401 "AUTH_REVOKED", another
// status outside 200–299 "CLOUD_REJECTED" (on "/billing/" paths the cloud's own refusal code),
// else the body as one JSON value ("CLOUD_PROTOCOL" "登录响应格式错误" when it is not).
json::Value read_answer(std::string_view path, long status, const std::string& body);

json::Ordered to_json(const CloudStatus& status);

// The sign-in exchange's answer: a 64-hex `token` ("CLOUD_PROTOCOL" "登录凭据格式错误" otherwise)
// and the `user` within its limits (`CloudAuth::user`).
Session exchanged_session(const json::Value& answer);

// A first-come lock held across network waits. Taking it again on the thread that holds it is a
// bug and fails at once (std::logic_error) instead of waiting forever.
class SignInLock {
 public:
  class Guard {
   public:
    explicit Guard(SignInLock& lock) : lock_(&lock) {}
    Guard(Guard&& other) noexcept : lock_(std::exchange(other.lock_, nullptr)) {}
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (lock_) lock_->release();
    }

   private:
    SignInLock* lock_;
  };
  Guard take();
  // Callers that have drawn their turn and not yet reached it (the holder is not counted).
  std::uint64_t waiting();

 private:
  void release();
  std::mutex mu_;
  std::condition_variable turn_;
  std::uint64_t next_ = 0;     // the ticket the next caller draws
  std::uint64_t serving_ = 0;  // the ticket that holds the lock
  std::optional<std::thread::id> holder_;
};

class CloudAuth {
 public:
  using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

  // The origin passes `trusted_origin` (its error is returned unchanged); the keyring service is
  // the identifier + ".cloud-session". No credential store means the desktop keyring. `http` is
  // for tests (connect-to entries, a test CA); its time-out is always 10 seconds. A client that
  // cannot be built: "CLOUD_CONFIG" "登录网络初始化失败".
  static std::shared_ptr<CloudAuth> create(std::string_view origin, std::string_view application_identifier,
                                           std::shared_ptr<CredentialStore> credentials = nullptr,
                                           base::http::ClientOptions http = {});

  const std::string& origin() const { return origin_; }
  const std::string& session_service() const { return session_service_; }
  void set_avatar_cache(std::filesystem::path folder);
  void set_device_file(std::filesystem::path file);
  std::optional<std::filesystem::path> avatar_cache() const;
  std::optional<std::filesystem::path> device_file() const;
  // Tests drive the verification and AI-account caches' clock.
  void set_monotonic_clock(MonotonicClock clock) { monotonic_ = std::move(clock); }

  // The last sign-in error: the message of the last failed completion.
  void remember_error(const AppError& error);
  std::optional<std::string> last_error() const;
  // Forgets the verified token and the AI account.
  void drop_reuse();

  // One cloud call: GET origin + "/api/v2" + path, or POST with the body's compact JSON; the
  // token as "Authorization: Bearer". The answer is at most 131,072 bytes and, with a 2xx status,
  // one JSON value. No lock, no cache.
  json::Value request(std::string_view path, const std::optional<json::Ordered>& body,
                      const std::optional<std::string>& token) const;

  // The login record in the keyring (no lock of their own).
  Record read() const;
  void save(const Record& record);
  // A cloud user answer within its limits; "CLOUD_PROTOCOL" "账户响应格式错误" otherwise.
  static CloudUser user(const json::Value& value);

  // The signed-in user's id from the keyring: no network, no lock.
  std::string account_id() const;
  // The session token for a call to `origin` (exactly this client's origin), confirmed by the
  // cloud within the last 20 seconds.
  std::string bearer(std::string_view origin);
  // The hosted-AI account answer, reused for 5 seconds.
  json::Value ai_account();
  // Registers this computer as a device of the session's account, once per token per process.
  void register_device(const std::string& token);
  // The device key in the device-identity file, created on first use.
  static std::string device_key(const std::filesystem::path& path);

  // Browser sign-in: starts an attempt and returns the sign-in page; completes it with the
  // callback link; abandons it.
  std::string begin();
  void complete(std::string_view callback_url);
  void cancel();

  CloudStatus status();
  CloudStatus update_profile(const std::optional<std::string>& display_name,
                             const std::optional<std::string>& avatar_url);
  // True when the cloud confirmed the sign-out, had already revoked the token, or nobody was
  // signed in; the keyring item is deleted in every case.
  bool logout();

  // The avatar cache: one file per user and address, fetched once.
  void refresh_avatar(const CloudUser& user);
  std::optional<std::filesystem::path> avatar_path(const CloudUser& user) const;
  std::optional<std::string> cached_avatar(const CloudUser& user) const;
  static std::optional<std::string> avatar_mime(std::string_view bytes);

 private:
  CloudAuth(std::string origin, std::string service, std::shared_ptr<CredentialStore> credentials,
            std::unique_ptr<base::http::Client> client);
  void clear_last_error();
  CloudUser shown_user(const CloudUser& user) const;  // the avatar replaced by its data URL

  const std::string origin_;
  const std::string session_service_;
  const std::shared_ptr<CredentialStore> credentials_;
  const std::unique_ptr<base::http::Client> client_;
  SignInLock lock_;
  MonotonicClock monotonic_ = [] { return std::chrono::steady_clock::now(); };

  struct Verified {
    std::string token;
    std::string user_id;
    std::chrono::steady_clock::time_point at;
  };
  struct AiAccount {
    std::string account_id;
    json::Value answer;
    std::chrono::steady_clock::time_point at;
  };
  // One plain mutex per field, each held only to copy a value in or out.
  mutable std::mutex error_mu_, avatar_mu_, device_mu_, registered_mu_, verified_mu_, ai_mu_;
  std::optional<std::string> last_error_;
  std::optional<std::filesystem::path> avatar_cache_;
  std::optional<std::filesystem::path> device_file_;
  std::optional<std::string> registered_token_;
  std::optional<Verified> verified_;
  std::optional<AiAccount> ai_account_;
};

}  // namespace halvesta::cloud
