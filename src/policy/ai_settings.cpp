#include "policy/ai_settings.h"

#include "agent/record_reader.h"

namespace halvesta::agent {
namespace {

json::Ordered opt(const std::optional<std::string>& v) { return v ? json::Ordered(*v) : json::Ordered(nullptr); }

json::Ordered strings(const std::vector<std::string>& v) {
  json::Ordered a = json::Ordered::array();
  for (const std::string& s : v) a.push_back(s);
  return a;
}

}  // namespace

json::Ordered text(const ObservationModelConfig& r) {
  json::Ordered o = json::ordered_object(4);
  o["modelId"] = r.modelId;
  o["capabilities"] = strings(r.capabilities);
  o["capabilitySource"] = opt(r.capabilitySource);
  o["configurationError"] = opt(r.configurationError);
  return o;
}

json::Ordered text(const AiConfig& r) {
  json::Ordered o = json::ordered_object(12);
  o["observation"] = r.observation ? text(*r.observation) : json::Ordered(nullptr);
  o["consentProvider"] = opt(r.consentProvider);
  o["providerId"] = r.providerId;
  o["modelId"] = r.modelId;
  o["ready"] = r.ready;
  o["apiKeyTail"] = opt(r.apiKeyTail);
  o["keySource"] = opt(r.keySource);
  o["baseUrl"] = r.baseUrl;
  o["promptVersion"] = r.promptVersion;
  o["capabilities"] = strings(r.capabilities);
  o["capabilitySource"] = opt(r.capabilitySource);
  o["configurationError"] = opt(r.configurationError);
  return o;
}

json::Ordered text(const ConsentView& r) {
  json::Ordered o = json::ordered_object(8);
  o["id"] = r.id;
  o["projectId"] = r.projectId;
  o["mode"] = r.mode;
  o["provider"] = r.provider;
  o["quota"] = r.quota;
  o["used"] = r.used;
  o["grantedAt"] = r.grantedAt;
  o["revokedAt"] = opt(r.revokedAt);
  return o;
}

ConsentRequest read_consent_request(const json::Ordered& v) {
  static constexpr reader::Member kMembers[] = {{"requestId"}, {"projectId"}, {"mode"}, {"provider"}, {"quota"}};
  ConsentRequest r;
  reader::read_members(v, "ConsentRequest", kMembers, reader::Unknown::Refuse, [&](std::size_t i, const reader::J& m) {
    switch (i) {
      case 0: r.requestId = reader::text_of(m); break;
      case 1: r.projectId = reader::text_of(m); break;
      case 2: r.mode = reader::text_of(m); break;
      case 3: r.provider = reader::text_of(m); break;
      default: r.quota = reader::i64_of(m); break;
    }
  });
  return r;
}

}  // namespace halvesta::agent
