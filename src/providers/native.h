#pragma once
// The Anthropic and Gemini providers as the engine builds them from the environment: their key,
// base URL and model, the capability profile resolved for that pair, their own route, and one
// round: the capability gate, the vendor's body (anthropic / gemini), one POST with the vendor's
// key header and the answer read into an outcome with its token usage.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/client.h"
#include "providers/openai.h"

namespace halvesta::agent::providers {

class NativeProvider : public ModelProvider {
 public:
  enum class Vendor { Anthropic, Gemini };

  // None when the vendor's key variable is unset or blank.
  static std::optional<std::shared_ptr<NativeProvider>> from_env(Vendor vendor);
  // A provider with these settings; the base URL cleaned of blanks and trailing "/". A base URL
  // that `base_url_error` refuses makes its route and every round fail with that error.
  static std::shared_ptr<NativeProvider> build(Vendor vendor, std::string base_url, std::string api_key,
                                               std::string model, CapabilityState capability);

  // provider id, model, region "unknown", quality "unmeasured", the profile's capabilities, 0.02;
  // "CONFIG_INVALID" "能力配置无效：" + the kept error's message when the profile did not resolve.
  policy::Route route() const;
  policy::Route native_route() const override { return route(); }
  ModelOutcome generate(const ModelTurnRequest& request) const override;
  MeteredOutcome generate_metered(const ModelTurnRequest& request) const override;
  // The vendor's request body of one round.
  json::Value turn_body(const ModelTurnRequest& request) const;
  // That body as the compact text a round sends.
  std::string turn_text(const ModelTurnRequest& request) const;
  // Where a round is posted: base URL + "/messages" or + "/models/" + model + ":generateContent".
  std::string round_url() const;

  Vendor vendor() const { return vendor_; }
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
  std::optional<ConfigError> address_error_;
  std::shared_ptr<const base::http::Client> http_;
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

namespace native {

// The first user text of a native round: the task brief, a blank line and the context data.
std::string opening_text(const ModelTurnRequest& request);
// The usage of a native answer: both counts integers 0–4294967295 ("模型 token 计量无效，保留预算预留",
// the input count tested first) whose sum fits in 32 bits ("token 计量溢出").
ModelTokenUsage usage(const json::Value& usage, const char* input_key, const char* output_key, const std::string& model);
// "MODEL_UNAVAILABLE" "模型工具调用不完整，整个批次未执行".
AppError incomplete_batch();

}  // namespace native
}  // namespace halvesta::agent::providers
