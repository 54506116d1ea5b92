#pragma once
// The Anthropic and Gemini providers as the engine builds them from the environment: their key,
// base URL and model, the capability profile resolved for that pair, and their own route. Their
// vendor requests come with the providers' own work.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/providers/openai.h"

namespace halvesta::agent::providers {

class NativeProvider : public ModelProvider {
 public:
  enum class Vendor { Anthropic, Gemini };

  // None when the vendor's key variable is unset or blank.
  static std::optional<std::shared_ptr<NativeProvider>> from_env(Vendor vendor);

  // provider id, model, region "unknown", quality "unmeasured", the profile's capabilities, 0.02;
  // "CONFIG_INVALID" "能力配置无效：" + the kept error's message when the profile did not resolve.
  policy::Route route() const;
  policy::Route native_route() const override { return route(); }
  ModelOutcome generate(const ModelTurnRequest& request) const override;
  MeteredOutcome generate_metered(const ModelTurnRequest& request) const override;

  std::string_view provider_id() const { return vendor_ == Vendor::Anthropic ? "anthropic" : "gemini"; }
  const std::string& base_url() const { return base_url_; }
  const std::string& model() const { return model_; }
  const CapabilityState& capability() const { return capability_; }

 private:
  NativeProvider() = default;
  Vendor vendor_ = Vendor::Anthropic;
  std::string base_url_;
  std::string api_key_;
  std::string model_;
  CapabilityState capability_;
};

struct AnthropicProvider {
  static std::optional<std::shared_ptr<NativeProvider>> from_env() {
    return NativeProvider::from_env(NativeProvider::Vendor::Anthropic);
  }
};
struct GeminiProvider {
  static std::optional<std::shared_ptr<NativeProvider>> from_env() {
    return NativeProvider::from_env(NativeProvider::Vendor::Gemini);
  }
};

}  // namespace halvesta::agent::providers
