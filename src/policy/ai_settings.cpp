#include "policy/ai_settings.h"

#include "agent/record_reader.h"
#include "base/record.h"

namespace halvesta::agent {

// Each record's fields, once: the text forms and the request's reader follow.
using record::field;

constexpr auto declaration(const ObservationModelConfig*) {
  using R = ObservationModelConfig;
  return record::declare<R>("ObservationModelConfig", record::UnknownKeys::Refuse, field("modelId", &R::modelId),
                            field("capabilities", &R::capabilities), field("capabilitySource", &R::capabilitySource),
                            field("configurationError", &R::configurationError));
}

constexpr auto declaration(const AiConfig*) {
  using R = AiConfig;
  return record::declare<R>(
      "AiConfig", record::UnknownKeys::Refuse, field("observation", &R::observation),
      field("consentProvider", &R::consentProvider), field("providerId", &R::providerId),
      field("modelId", &R::modelId), field("ready", &R::ready), field("apiKeyTail", &R::apiKeyTail),
      field("keySource", &R::keySource), field("baseUrl", &R::baseUrl), field("promptVersion", &R::promptVersion),
      field("capabilities", &R::capabilities), field("capabilitySource", &R::capabilitySource),
      field("configurationError", &R::configurationError));
}

constexpr auto declaration(const ConsentView*) {
  using R = ConsentView;
  return record::declare<R>("ConsentView", record::UnknownKeys::Refuse, field("id", &R::id),
                            field("projectId", &R::projectId), field("mode", &R::mode),
                            field("provider", &R::provider), field("quota", &R::quota), field("used", &R::used),
                            field("grantedAt", &R::grantedAt), field("revokedAt", &R::revokedAt));
}

constexpr auto declaration(const ConsentRequest*) {
  using R = ConsentRequest;
  return record::declare<R>("ConsentRequest", record::UnknownKeys::Refuse, field("requestId", &R::requestId),
                            field("projectId", &R::projectId), field("mode", &R::mode),
                            field("provider", &R::provider), field("quota", &R::quota));
}

json::Ordered text(const ObservationModelConfig& r) { return record::ordered(r); }
json::Ordered text(const AiConfig& r) { return record::ordered(r); }
json::Ordered text(const ConsentView& r) { return record::ordered(r); }

ConsentRequest read_consent_request(const json::Ordered& v) { return reader::read_record<ConsentRequest>(v); }

}  // namespace halvesta::agent
