#pragma once
// The AI settings view with its image-observation part, one privacy consent as shown, and the
// user's grant or deny of a consent.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace halvesta::agent {

struct ObservationModelConfig {
  std::string modelId;
  std::vector<std::string> capabilities;
  std::optional<std::string> capabilitySource;
  std::optional<std::string> configurationError;
  bool operator==(const ObservationModelConfig&) const = default;
};

struct AiConfig {
  std::optional<ObservationModelConfig> observation;
  std::optional<std::string> consentProvider;
  std::string providerId;
  std::string modelId;
  bool ready = false;
  std::optional<std::string> apiKeyTail;
  std::optional<std::string> keySource;  // "env", "keychain" or "halvesta"
  std::string baseUrl;
  std::string promptVersion;
  std::vector<std::string> capabilities;
  std::optional<std::string> capabilitySource;
  std::optional<std::string> configurationError;
  bool operator==(const AiConfig&) const = default;
};

struct ConsentView {
  std::int64_t id = 0;
  std::string projectId;
  std::string mode;  // "task", "project" or "deny"
  std::string provider;
  std::int64_t quota = 0;
  std::int64_t used = 0;
  std::string grantedAt;
  std::optional<std::string> revokedAt;
  bool operator==(const ConsentView&) const = default;
};

struct ConsentRequest {
  std::string requestId;
  std::string projectId;
  std::string mode;
  std::string provider;
  std::int64_t quota = 0;
  bool operator==(const ConsentRequest&) const = default;
};

// Text forms, members in declared order, absent optionals null.
json::Ordered text(const ObservationModelConfig& r);
json::Ordered text(const AiConfig& r);
json::Ordered text(const ConsentView& r);

// All five members required, unknown ones refused; `quota` a signed 64-bit integer. Throws
// json::JsonError. Ranges are checked by the consent module.
ConsentRequest read_consent_request(const json::Ordered& v);

}  // namespace halvesta::agent
