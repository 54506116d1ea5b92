#pragma once
// Where the login record lives: one secret text per service name. `SystemCredentials` keeps it in
// the desktop keyring (the Secret Service, through libsecret) and nowhere else.
#include <optional>
#include <string>
#include <string_view>

namespace halvesta::cloud {

// Shared between every task and thread; implementations are safe to call from any of them.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  virtual std::optional<std::string> read(const std::string& service) = 0;
  virtual void write(const std::string& service, const std::string& text) = 0;
  // Deleting an absent secret succeeds.
  virtual void remove(const std::string& service) = 0;
  // Fails, before anything else is done, when no write could ever succeed (no keyring at all).
  virtual void require_keeper() {}
};

// The account attribute of the login record's item.
inline constexpr std::string_view kSessionAccount = "cloud-session";

// Items with exactly the string attributes "service" (the service name) and "account"
// ("cloud-session"), found on those two alone, as `secret-tool` finds them; a write replaces every
// item of the service and account. A machine without a Secret Service (no session bus, or none on
// it) has nothing stored: reads find nothing, removing succeeds, and a write fails with
// "KEYCHAIN_ERROR" and the sentence that a keyring is needed. Any other failure of the Secret
// Service (locked, refused) is "KEYCHAIN_ERROR": "无法读取登录钥匙串", "无法保存登录钥匙串" or
// "无法清除登录钥匙串"; a secret that is not UTF-8 is "登录存储格式错误".
class SystemCredentials : public CredentialStore {
 public:
  std::optional<std::string> read(const std::string& service) override;
  void write(const std::string& service, const std::string& text) override;
  void remove(const std::string& service) override;
  void require_keeper() override;
};

}  // namespace halvesta::cloud
