#pragma once
// The model provider's API key: the environment variable "CORVALEN_OPENAI_API_KEY" when it is
// set, else the keyring item of service "corvalen.openai" and account "api-key" (the attribute
// scheme of the login record). The key is handed to the keyring only as the item's secret; it is
// never part of a reply, an error or a log line.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace halvesta::cloud::keychain {

inline constexpr std::string_view kApiKeyService = "corvalen.openai";
inline constexpr std::string_view kApiKeyAccount = "api-key";
inline constexpr std::string_view kApiKeyVariable = "CORVALEN_OPENAI_API_KEY";
inline constexpr std::size_t kMaxKeyBytes = 4096;

// The key that applies now and its source, "env" or "keychain". A variable that is set decides
// alone (blank: no key, the keyring is not read). Never fails; nothing is cached.
std::optional<std::pair<std::string, std::string>> resolve_api_key();

// The trimmed secret of the first item of `service` (any account); none when there is no item,
// no keyring, the keyring fails, or the secret is blank.
std::optional<std::string> load(std::string_view service);

// Writes `key` trimmed as the secret of the item (`service`, "api-key"), replacing every item of
// that service and account. "VALIDATION_ERROR" "API key 不合法" over 4,096 bytes or blank;
// "KEYCHAIN_ERROR" with the no-keyring sentence on a machine without a Secret Service, else
// "钥匙串写入失败：" with the keyring's description (at most 200 characters) when it refuses.
void store(std::string_view service, std::string_view key);

// Deletes the items of `service`: true when one was deleted, false when there was none (or no
// keyring). "KEYCHAIN_ERROR" "钥匙串中没有该条目或删除失败" when the keyring refuses.
bool remove(std::string_view service);

}  // namespace halvesta::cloud::keychain
