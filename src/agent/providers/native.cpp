/*
 * Sets up a vendor's provider from environment variables and describes its route, while both ways
 * of generating throw. A profile that cannot be resolved does not stop construction: `from_env`
 * keeps the error and `route` throws it later.
 */
#include "agent/providers/native.h"

#include <cstdlib>

#include "base/text.h"

namespace halvesta::agent::providers {

std::optional<std::shared_ptr<NativeProvider>> NativeProvider::from_env(Vendor vendor) {
  const bool anthropic = vendor == Vendor::Anthropic;
  const char* key = std::getenv(anthropic ? "CORVALEN_ANTHROPIC_API_KEY" : "CORVALEN_GEMINI_API_KEY");
  if (!key || base::trim_unicode(key).empty()) return std::nullopt;
  // The constructor is private, which rules out `std::make_shared` here.
  std::shared_ptr<NativeProvider> p(new NativeProvider());
  p->vendor_ = vendor;
  p->api_key_ = std::string(base::trim_unicode(key));
  // The override lookups take no vendor, so a base URL or model set there applies to both; only
  // the fallbacks differ.
  p->base_url_ = base_url_from_env().value_or(std::string(anthropic ? policy::kAnthropicBaseUrl : policy::kGeminiBaseUrl));
  p->model_ = model_from_env().value_or(anthropic ? "claude-sonnet-4-20250514" : "gemini-2.0-flash");
  try {
    // This needs the final base URL and model, so it has to follow both assignments.
    p->capability_ = policy::resolve(p->base_url_, p->model_);
  } catch (const AppError& e) {
    p->capability_ = ConfigError{e.code(), e.message()};
  }
  return p;
}

policy::Route NativeProvider::route() const {
  if (const auto* e = std::get_if<ConfigError>(&capability_))
    throw AppError("CONFIG_INVALID", "能力配置无效：" + e->message);
  return {std::string(provider_id()), model_, "unknown", "unmeasured",
          std::get<policy::ResolvedProfile>(capability_).profile.names(), 0.02};
}

ModelOutcome NativeProvider::generate(const ModelTurnRequest& request) const { return generate_metered(request).outcome; }

MeteredOutcome NativeProvider::generate_metered(const ModelTurnRequest&) const {
  throw AppError("NOT_IMPLEMENTED", "此版本尚不能向原生模型服务发送请求");
}

}  // namespace halvesta::agent::providers
