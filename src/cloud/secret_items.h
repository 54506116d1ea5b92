#pragma once
// The keyring items of the cloud layer (the login record, the provider API key): string attributes
// "service" and "account", matched on the attributes alone (not on the schema name), as
// secret-tool finds them.
#include <libsecret/secret.h>

#include <string>
#include <string_view>

namespace halvesta::cloud {

inline const SecretSchema* service_account_schema() {
  static const SecretSchema s = {"org.freedesktop.Secret.Generic",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// The error a libsecret call reports, freed at the end of the scope.
struct SecretError {
  GError* error = nullptr;
  SecretError() = default;
  SecretError(const SecretError&) = delete;
  SecretError& operator=(const SecretError&) = delete;
  ~SecretError() {
    if (error) g_error_free(error);
  }
};

// What a write answers on a machine without a keyring ("KEYCHAIN_ERROR").
inline constexpr std::string_view kNoKeyringMessage =
    "本机没有系统钥匙串（Secret Service），需要一个钥匙串才能保存登录信息和 API 密钥。";

// True when there is no Secret Service to ask: no session bus, or nobody on it owns or can be
// started as "org.freedesktop.secrets". Asked only after a keyring call failed, to tell a machine
// without a keyring (nothing stored) from a keyring that refused (a real failure).
bool secret_service_missing();
// Throws "KEYCHAIN_ERROR" with the no-keyring sentence when `secret_service_missing`.
void require_secret_service();

// Stores `secret` as the item (`service`, `account`) and then deletes every other item of that
// service and account, such as one written without the schema attribute (`secret-tool store`), so
// that a later read cannot find an older secret. False with `e` set when the keyring refused.
bool store_replacing(const std::string& service, const std::string& account, const std::string& label,
                     const std::string& secret, SecretError& e);

}  // namespace halvesta::cloud
