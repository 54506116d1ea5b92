/*
 * Keeps one secret text per service name in the desktop keyring, under the fixed account
 * `kSessionAccount`. Reading and removing treat a machine without a Secret Service as one with
 * nothing stored, while writing reports it as an error.
 */
#include "cloud/cloud_credentials.h"

#include <memory>

#include "base/text.h"
#include "cloud/secret_items.h"
#include "store/domain.h"

namespace halvesta::cloud {

namespace {

const std::string kAccount(kSessionAccount);

}  // namespace

std::optional<std::string> SystemCredentials::read(const std::string& service) {
  // Without a Secret Service libsecret is not asked: it would print its own warnings on standard
  // error, and there is nothing to read.
  if (secret_service_missing()) return std::nullopt;
  SecretError e;
  SecretValue* value = secret_password_lookup_binary_sync(service_account_schema(), nullptr, &e.error, "service", service.c_str(),
                                                          "account", kAccount.c_str(), nullptr);
  if (e.error) {
    if (value) secret_value_unref(value);
    // The service can disappear after the check at the top, so it is asked again: gone means
    // nothing stored, still there means the lookup really failed.
    if (secret_service_missing()) return std::nullopt;
    throw AppError("KEYCHAIN_ERROR", "无法读取登录钥匙串");
  }
  if (!value) return std::nullopt;
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  // Copied by length before the unref, since `data` belongs to `value`.
  std::string text(data ? data : "", data ? length : 0);
  secret_value_unref(value);
  if (!base::is_valid_utf8(text)) throw AppError("KEYCHAIN_ERROR", "登录存储格式错误");
  return text;
}

void SystemCredentials::write(const std::string& service, const std::string& text) {
  SecretError e;
  if (store_replacing(service, kAccount, service + " (" + kAccount + ")", text, e)) return;
  // Throws the no-keyring sentence if the service is missing, so the error below is left for a
  // keyring that refused.
  require_keeper();
  throw AppError("KEYCHAIN_ERROR", "无法保存登录钥匙串");
}

void SystemCredentials::remove(const std::string& service) {
  SecretError e;
  // FALSE without an error: there was nothing to delete.
  secret_password_clear_sync(service_account_schema(), nullptr, &e.error, "service", service.c_str(), "account", kAccount.c_str(),
                             nullptr);
  if (e.error && !secret_service_missing()) throw AppError("KEYCHAIN_ERROR", "无法清除登录钥匙串");
}

void SystemCredentials::require_keeper() { require_secret_service(); }

}  // namespace halvesta::cloud
