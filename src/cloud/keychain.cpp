/*
 * Finds, loads, stores and deletes an API key, with an environment variable taking precedence over
 * the keyring. `resolve_api_key` falls back to `load`, which answers none for a failure as well as
 * for an absent item, while `store` and `remove` throw when the keyring refuses.
 */
#include "cloud/keychain.h"

#include <algorithm>
#include <cstdlib>

#include "base/text.h"
#include "cloud/secret_items.h"
#include "store/domain.h"

namespace halvesta::cloud::keychain {

namespace {

// The first `count` characters (code points) of a UTF-8 text.
std::string first_characters(std::string_view text, std::size_t count) {
  // A byte offset: two characters of "钥匙串" move it 3 + 3 bytes, to 6. The step of at least 1 keeps
  // the loop advancing, and the later `min` keeps a sequence cut short at the end within the text.
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) pos += std::max<std::size_t>(1, base::utf8_sequence_length(text, pos));
  return std::string(text.substr(0, std::min(pos, text.size())));
}

}  // namespace

std::optional<std::pair<std::string, std::string>> resolve_api_key() {
  const std::string variable(kApiKeyVariable);
  // A value that is not valid UTF-8 counts as unset and falls through to the keyring, unlike a
  // blank one, which ends the search.
  if (const char* value = std::getenv(variable.c_str()); value && base::is_valid_utf8(value)) {
    const std::string_view key = base::trim_unicode(value);
    if (key.empty()) return std::nullopt;
    return std::make_pair(std::string(key), std::string("env"));
  }
  if (auto key = load(kApiKeyService)) return std::make_pair(std::move(*key), std::string("keychain"));
  return std::nullopt;
}

std::optional<std::string> load(std::string_view service) {
  // As the login's read: no Secret Service, nothing to read and nothing printed.
  if (secret_service_missing()) return std::nullopt;
  const std::string name(service);
  SecretError e;
  SecretValue* value = secret_password_lookup_binary_sync(service_account_schema(), nullptr, &e.error, "service", name.c_str(), nullptr);
  if (e.error || !value) {
    if (value) secret_value_unref(value);
    return std::nullopt;
  }
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  const std::string text = base::lossy_utf8(std::string_view(data ? data : "", data ? length : 0));
  secret_value_unref(value);
  const std::string_view key = base::trim_unicode(text);
  if (key.empty()) return std::nullopt;
  // Copied because `key` is a view into the local `text`.
  return std::string(key);
}

void store(std::string_view service, std::string_view key) {
  const std::string_view trimmed = base::trim_unicode(key);
  // The limit applies before trimming: 4,090 key bytes plus 10 spaces make 4,100 and are refused.
  if (key.size() > kMaxKeyBytes || trimmed.empty()) throw AppError("VALIDATION_ERROR", "API key 不合法");
  const std::string name(service);
  const std::string account(kApiKeyAccount);
  const std::string secret(trimmed);
  SecretError e;
  if (store_replacing(name, account, name + " (" + account + ")", secret, e)) return;
  require_secret_service();
  const std::string reason = e.error && e.error->message ? e.error->message : "unknown failure";
  throw AppError("KEYCHAIN_ERROR", "钥匙串写入失败：" + first_characters(base::lossy_utf8(reason), 200));
}

bool remove(std::string_view service) {
  const std::string name(service);
  SecretError e;
  // FALSE without an error: there was nothing to delete.
  const gboolean deleted = secret_password_clear_sync(service_account_schema(), nullptr, &e.error, "service", name.c_str(), nullptr);
  if (e.error && !secret_service_missing()) throw AppError("KEYCHAIN_ERROR", "钥匙串中没有该条目或删除失败");
  return deleted;
}

}  // namespace halvesta::cloud::keychain
