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
};

// The account attribute of the login record's item.
inline constexpr std::string_view kSessionAccount = "cloud-session";

// Items with exactly the string attributes "service" (the service name) and "account"
// ("cloud-session"), found on those two alone, as `secret-tool` finds them. Any failure of the
// Secret Service (none reachable, locked, refused) is "KEYCHAIN_ERROR": "无法读取登录钥匙串",
// "无法保存登录钥匙串" or "无法清除登录钥匙串"; a secret that is not UTF-8 is "登录存储格式错误".
class SystemCredentials : public CredentialStore {
 public:
  std::optional<std::string> read(const std::string& service) override;
  void write(const std::string& service, const std::string& text) override;
  void remove(const std::string& service) override;
};

}  // namespace halvesta::cloud
