#pragma once
// The OpenAI-style provider: its configuration from the environment, the hosted variant that
// reaches the cloud service's AI endpoint for the signed-in account, the binding of a copy to that
// account, the identity a task is bound to, its route, its rate card and the capability check that
// guards every request kind. The vendor requests themselves come with the providers' own work.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/http/client.h"
#include "cloud/cloud_auth.h"
#include "policy/binding/model_binding.h"
#include "policy/capabilities.h"
#include "policy/pricing.h"
#include "providers/provider.h"

namespace halvesta::agent::providers {

inline constexpr std::string_view kOpenAiKeyVariable = "CORVALEN_OPENAI_API_KEY";
inline constexpr std::string_view kBaseUrlVariable = "CORVALEN_AI_BASE_URL";
inline constexpr std::string_view kModelVariable = "CORVALEN_AI_MODEL";
inline constexpr std::string_view kHostedPath = "/api/v2/ai/deepseek-flash-v1";
inline constexpr std::string_view kHostedModel = "deepseek-flash";
// The longest a request to the model is waited for, its answer read whole.
inline constexpr std::chrono::seconds kRequestTimeout{120};

// A configuration error kept by a provider: raised afresh (details dropped) on every use.
struct ConfigError {
  std::string code;
  std::string message;
  AppError error() const { return AppError(code, message); }
};

using CapabilityState = std::variant<policy::ResolvedProfile, ConfigError>;

// The trimmed value of an environment variable with every trailing "/" removed; none when unset
// or empty after cleaning.
std::optional<std::string> base_url_from_env();
// The trimmed value of "CORVALEN_AI_MODEL"; none when unset or blank.
std::optional<std::string> model_from_env();

// A key sent over plain HTTP could be read on the way: a vendor base URL must be "https", or
// "http" on this machine (localhost, 127.0.0.1 or [::1]) for development. Otherwise
// "CONFIG_INVALID" "模型服务地址须为 HTTPS（本机开发允许 HTTP）".
std::optional<ConfigError> base_url_error(std::string_view base_url);

struct OpenAiConfig {
  std::string baseUrl;
  std::string apiKey;
  std::string model;
  // None without a key: "CORVALEN_OPENAI_API_KEY" trimmed when set (blank is no key and the
  // keyring is not read), else the keyring item that "store_api_key" writes.
  static std::optional<OpenAiConfig> from_env();
};

class OpenAiProvider : public ModelProvider {
 public:
  // The direct variant; a base URL that `base_url_error` refuses makes it unusable with that error.
  static OpenAiProvider build(const OpenAiConfig& config, CapabilityState capability);
  static OpenAiProvider hosted(std::shared_ptr<cloud::CloudAuth> cloud);

  // A copy bound to the signed-in account (hosted); the account read's error when nobody is.
  OpenAiProvider bind_account() const;
  model_binding::ModelIdentity identity() const;
  policy::Route route() const;
  policy::RateCard rate_card() const;
  void require_capabilities(policy::TaskType kind) const;
  std::optional<std::string> configuration_error_for(policy::TaskType kind) const;

  ModelOutcome generate(const ModelTurnRequest& request) const override;
  MeteredOutcome generate_metered(const ModelTurnRequest& request) const override;
  // The send step: POST base URL + "/responses" with the body, the answer read and checked as JSON;
  // a hosted body with images goes through the hosted job API instead. A given request id must be
  // a canonical one; none makes a new one.
  json::Value post(const json::Value& body, const std::optional<std::string>& request_id = std::nullopt) const;

  bool is_hosted() const { return cloud_ != nullptr; }
  // The cloud account service of a hosted provider (null when direct) and the HTTP client.
  const std::shared_ptr<cloud::CloudAuth>& cloud() const { return cloud_; }
  const base::http::Client& http() const { return *http_; }
  const std::string& base_url() const { return base_url_; }
  const std::string& api_key() const { return api_key_; }
  const std::string& model() const { return model_; }
  const std::optional<std::string>& bound_account() const { return bound_account_; }
  // The source label of the capability profile; none when it is in error.
  std::optional<std::string> capability_source() const;
  const CapabilityState& capability() const { return capability_; }

 private:
  OpenAiProvider() = default;
  static OpenAiProvider make(const OpenAiConfig& config, CapabilityState capability);
  // POST base URL + "/responses" with a written body and the account's or the key's headers.
  json::Value send(std::string body_text, bool high_detail, const std::optional<std::string>& request_id) const;
  CapabilityState capability_;
  std::string base_url_;
  std::string api_key_;
  std::string model_;
  std::optional<std::string> bound_account_;
  std::shared_ptr<cloud::CloudAuth> cloud_;
  std::shared_ptr<const base::http::Client> http_;
};

}  // namespace halvesta::agent::providers
